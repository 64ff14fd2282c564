# Shell functions for running this system's hosts side by side on one
# machine over loopback: a release build, a host (base directory with the
# programs, the shared transport password and a configuration), a receiver
# on a free port, and stopping what was started. Sourced by scripts/demo.sh
# and bench/rsync_compare.sh from the top of the source tree.

# The programs a host gets: the two agents, and the engine with the tools
# it runs and the ones that talk to it (qvweb serves its live page).
LB_PROGRAMS=(qv_receiver qv_sender qvdist qvq qvexit qvsnap qvrmsnap qvstat qvjob qvweb)

# Installs what is missing and builds the programs (release) in
# build-release/, saying what it does: the first build takes minutes, so
# its progress is shown as one line that counts up ("building: 42% ...")
# at a terminal, one line per tenth otherwise. The whole output of the
# build goes to build-release/build.log; the progress to standard error.
lb_build_release() {
  say "checking the packages the build needs (scripts/setup.sh)"
  scripts/setup.sh
  say "configuring build-release/ (cmake, Release)"
  cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF >/dev/null
  say "building ${#LB_PROGRAMS[@]} programs with $(nproc) jobs (minutes the first time, seconds after)"
  local status
  { cmake --build build-release -j "$(nproc)" --target "${LB_PROGRAMS[@]}" 2>&1 || echo "status $?"; } |
    tee build-release/build.log | lb_build_progress >&2
  status=$(sed -n 's/^status \([0-9]*\)$/\1/p' build-release/build.log)
  [ -z "$status" ] || { tail -20 build-release/build.log >&2; fail "the build failed; see build-release/build.log"; }
  say "built: build-release/bin"
}

# lb_build_progress: the progress of a build's output (lines "[ 42%] ..."
# of make, "[12/80] ..." of ninja) on standard input, shown as it goes on
# standard output: one line rewritten at a terminal, else one per tenth.
lb_build_progress() {
  local tty=0 last=-1 line pct
  [ -t 1 ] && tty=1
  while IFS= read -r line; do
    if [[ $line =~ ^\[\ *([0-9]+)%\] ]]; then
      pct=${BASH_REMATCH[1]}
    elif [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]]; then
      pct=$((BASH_REMATCH[1] * 100 / BASH_REMATCH[2]))
    else
      continue
    fi
    if [ "$tty" = 1 ]; then
      printf '\r   building: %3d%% %-60.60s' "$pct" "${line#*] }"
    elif [ $((pct / 10)) -gt "$last" ]; then
      last=$((pct / 10))
      printf '   building: %3d%%\n' "$pct"
    fi
  done
  [ "$tty" = 0 ] || printf '\r%-80s\r' ''
}

# lb_make_host DIR SHARED_PASSWORD CONFIG_XML: a fresh host in DIR with the
# programs in DIR/bin, etc/qvpasswd and etc/qvdist.cfg. The programs come
# from build-release/bin, or from QV_BENCH_BIN when set (a copy of another
# build, to measure it beside this one).
lb_make_host() {
  local dir=$1 shared=$2 xml=$3
  rm -rf "$dir"
  mkdir -p "$dir/bin" "$dir/etc"
  local p
  for p in "${LB_PROGRAMS[@]}"; do install -m 0755 "${QV_BENCH_BIN:-build-release/bin}/$p" "$dir/bin/"; done
  printf '*:%s\n' "$shared" >"$dir/etc/qvpasswd"
  printf '%s\n' "$xml" >"$dir/etc/qvdist.cfg"
  chmod 600 "$dir/etc/qvpasswd" "$dir/etc/qvdist.cfg"
}

lb_port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

lb_free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    lb_port_taken "$p" || { echo "$p"; return; }
  done
}

# lb_wait_for_line LOG FROM PATTERN PID TRIES: waits (TRIES x 50 ms at most)
# until LOG, past its first FROM bytes, has a line matching PATTERN; 1 when
# the time runs out or process PID ends first.
lb_wait_for_line() {
  local log=$1 from=$2 pattern=$3 pid=$4 tries=$5
  for _ in $(seq "$tries"); do
    tail -c +$((from + 1)) "$log" 2>/dev/null | grep -q "$pattern" && return 0
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

# lb_start_receiver DIR: starts DIR/bin/qv_receiver in a session of its own
# on a free port and waits until it listens. Sets LB_PORT and LB_PID; 1 when
# it would not start (see DIR/logs and DIR/receiver.out).
lb_start_receiver() {
  local dir=$1 port attempt
  LB_PORT=""
  LB_PID=""
  for attempt in $(seq 10); do
    port=$(lb_free_port)
    rm -f "$dir/logs/qv_receiver.log"
    setsid env QV_BASE_DIR="$dir" QV_DISTRIBUTION_PORT="$port" "$dir/bin/qv_receiver" -q \
      </dev/null >"$dir/receiver.out" 2>&1 &
    LB_PID=$!
    disown
    if lb_wait_for_line "$dir/logs/qv_receiver.log" 0 "listening on port $port\$" "$LB_PID" 200; then
      LB_PORT=$port
      return 0
    fi
    lb_stop_group "$LB_PID"
  done
  LB_PID=""
  return 1
}

# lb_start_engine DIR: starts DIR/bin/qvdist in a session of its own with
# its control port on a free port and waits until it serves. Sets
# LB_CONTROL_PORT and LB_ENGINE_PID; 1 when it would not start (see
# DIR/logs/qvdist.log and DIR/engine.out).
lb_start_engine() {
  local dir=$1 port attempt
  LB_CONTROL_PORT=""
  LB_ENGINE_PID=""
  for attempt in $(seq 10); do
    port=$(lb_free_port)
    local from=0
    [ -f "$dir/logs/qvdist.log" ] && from=$(wc -c <"$dir/logs/qvdist.log")
    setsid env QV_BASE_DIR="$dir" QV_COLLECTOR_PORT="$port" "$dir/bin/qvdist" </dev/null >"$dir/engine.out" 2>&1 &
    LB_ENGINE_PID=$!
    disown
    if lb_wait_for_line "$dir/logs/qvdist.log" "$from" "waiting for requests on port $port" "$LB_ENGINE_PID" 600; then
      LB_CONTROL_PORT=$port
      return 0
    fi
    lb_stop_group "$LB_ENGINE_PID"
  done
  LB_ENGINE_PID=""
  return 1
}

# lb_stop_engine DIR: asks the engine to stop (qvexit) and waits for it;
# its process group is ended after 30 s.
lb_stop_engine() {
  local dir=$1
  [ -n "${LB_ENGINE_PID:-}" ] || return 0
  QV_BASE_DIR="$dir" "$dir/bin/qvexit" -p "$LB_CONTROL_PORT" >/dev/null 2>&1 || true
  for _ in $(seq 300); do
    kill -0 "$LB_ENGINE_PID" 2>/dev/null || { LB_ENGINE_PID=""; return 0; }
    sleep 0.1
  done
  lb_stop_group "$LB_ENGINE_PID"
  LB_ENGINE_PID=""
}

# lb_queue_and_wait DIR LINK TREE [EVERY]: queues TREE on LINK with DIR's
# qvq (the engine started by lb_start_engine) and waits until its job is
# done: none of its rows is left in the link's journal (receiver 127.0.0.1)
# and the last sender run of the job has finished. With EVERY, a progress
# line (files sent, rows left, the rate) goes to stderr every EVERY seconds.
# The engine's databases are read beside it, waiting while they are busy.
# 1 when qvq is refused.
lb_queue_and_wait() {
  local dir=$1 link=$2 tree=$3 every=${4:-0} jobid left fin sent start next now
  local -a q=(sqlite3 -cmd ".timeout 5000")
  start=$(lb_now)
  next=$every
  QV_BASE_DIR="$dir" "$dir/bin/qvq" -p "$LB_CONTROL_PORT" -l "$link" -n "$tree" >"$dir/qvq.out" 2>&1 || return 1
  jobid=$("${q[@]}" "$dir/data/statdb" "select max(jobid) from joblist;")
  while :; do
    left=$("${q[@]}" "$dir/data/${link}_db" "select count(*) from \"qv_${link}_127.0.0.1\" where jobid = $jobid;")
    IFS='|' read -r sent fin < <("${q[@]}" "$dir/data/statdb" \
      "select ifnull(sum(nsuccess),0), ifnull(max(finished),0) from fstatus where jobid = $jobid;")
    [ "$left" = "0" ] && [ "$fin" = "1" ] && return 0
    if [ "$every" != 0 ]; then
      now=$(lb_elapsed "$start" "$(lb_now)")
      if awk -v a="$now" -v b="$next" 'BEGIN {exit !(a >= b)}'; then
        printf '  %8s s  %7s files sent  %7s rows left  %6s files/s\n' "$now" "$sent" "$left" \
          "$(awk -v f="$sent" -v s="$now" 'BEGIN {printf "%.0f", (s > 0 ? f / s : 0)}')" >&2
        next=$(awk -v a="$now" -v e="$every" 'BEGIN {print a + e}')
      fi
    fi
    sleep 0.2
  done
}

# lb_stop_group PID: ends the process group PID leads (a receiver and the
# children serving its connections): TERM, then KILL after 5 s.
lb_stop_group() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill -TERM -- "-$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 -- "-$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL -- "-$pid" 2>/dev/null || true
}

lb_now() { date +%s.%N; }
lb_elapsed() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", b - a}'; }

# ---- Demos ------------------------------------------------------------------

say() { printf 'demo: %s\n' "$*"; }
fail() { printf 'demo: FAILED: %s\n' "$*" >&2; exit 1; }

# lb_check_replica: every directory and file of source_dir that can be sent
# (no '|' or line feed in its path) must be in store with the same content.
# The differences go to $demo/diff.out.
lb_check_replica() {
  local nl=$'\n'
  local sendable=(\( -type d -o -type f \) ! -path '*|*' ! -path "*$nl*")
  listing() { (cd "$1" && find . -mindepth 1 "${sendable[@]}" \( -type d -printf 'd %P\n' -o -printf 'f %P\n' \) | LC_ALL=C sort); }
  sums() { (cd "$1" && find . -type f ! -path '*|*' ! -path "*$nl*" -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum); }
  if ! diff <(listing "$source_dir") <(listing "$store") >"$demo/diff.out" ||
     ! diff <(sums "$source_dir") <(sums "$store") >>"$demo/diff.out"; then
    fail "the replica differs from the source; see $demo/diff.out"
  fi
}

# lb_check_tree: the replica must be the tree: store must hold every entry
# of source_dir that can be sent, with the content and every attribute
# `rsync -aHAXS --numeric-ids` keeps (owners only when this runs as root:
# a receiver that is not root keeps its own), and a file with holes may
# take only a little more room than its source. Devices, FIFOs and sockets
# are not replicated. The differences go to $demo/diff.out.
lb_check_tree() {
  local nl=$'\n' owners=() bad
  [ "$(id -u)" -eq 0 ] || owners=(--no-owner --no-group)
  rsync -aHAXS --numeric-ids --no-D "${owners[@]}" --checksum --delete --dry-run --itemize-changes \
    --exclude='*|*' --exclude="*$nl*" "$source_dir/" "$store/" 2>&1 |
    grep -v '^skipping non-regular file' >"$demo/diff.out" || true
  # Holes: blocks of 512 bytes, 16 KiB of slack for the end of a region.
  bad=$( (cd "$source_dir" && find . -type f ! -path '*|*' ! -path "*$nl*" -printf '%b %s %P\n') |
    awk -v store="$store" '$1 * 512 < $2 {
      path = substr($0, index($0, $3)); cmd = "stat -c %b \"" store "/" path "\""
      cmd | getline b; close(cmd)
      if (b > $1 + 32) print "holes filled: " path " (" $1 " blocks, replica " b ")"
    }')
  [ -z "$bad" ] || printf '%s\n' "$bad" >>"$demo/diff.out"
  [ ! -s "$demo/diff.out" ] || fail "the replica differs from the source; see $demo/diff.out"
}

# lb_demo_kinds DIR: what a tree holds besides files and directories, in a
# new directory DIR: links of every kind, names of one file, ACLs and
# attributes (where the file system takes them), a file with holes, set-id
# bits, times to the nanosecond, and a FIFO and a socket (not replicated).
lb_demo_kinds() {
  local k=$1
  mkdir -p "$k/sub"
  printf 'plain\n' >"$k/file"
  printf 'in sub\n' >"$k/sub/inner"
  ln -s file "$k/relative"
  ln -s "$k/sub/inner" "$k/absolute"
  ln -s no/such/thing "$k/dangling"
  ln -s sub "$k/to-a-directory"
  ln -s relative "$k/to-a-link"
  printf 'one file, three names\n' >"$k/hard"
  ln "$k/hard" "$k/sub/hard-too"
  ln "$k/hard" "$k/hard-three"
  printf '#!/bin/sh\n' >"$k/setgid"
  chmod 2755 "$k/setgid"
  touch -d '2001-02-03 04:05:06.789012345' "$k/file"
  truncate -s 64M "$k/holes"
  printf 'first' | dd of="$k/holes" bs=1 seek=$((1 << 20)) conv=notrunc status=none
  printf 'second' | dd of="$k/holes" bs=1 seek=$((40 << 20)) conv=notrunc status=none
  if setfacl -m u:4242:r "$k/file" 2>/dev/null; then
    setfacl -d -m u:4242:rx "$k/sub"
  else
    say "the file system of $k refuses ACLs: none in the tree"
  fi
  setfattr -n user.colour -v blue "$k/file" 2>/dev/null || say "the file system of $k refuses user.* attributes"
  mkfifo "$k/fifo"
  if command -v python3 >/dev/null; then
    python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$k/socket"
  fi
  touch -d '2002-03-04 05:06:07.5' "$k/sub" "$k"
}

# lb_not_replicated HISTORY: counts the entries the history log names as
# not replicated (status 95), by kind ("2 FIFOs ... "), or "none".
lb_not_replicated() {
  local history=$1
  [ -f "$history" ] || { echo "none"; return; }
  awk -F'|' '$7 + 0 == 95 {print $11}' "$history" | sort -u | while IFS= read -r p; do
    stat -c %F "$p" 2>/dev/null || echo "entry gone since"
  done | sort | uniq -c | awk '{n = $1; $1 = ""; sub(/^ /, ""); out = out (out ? ", " : "") n " " $0} END {print (out ? out : "none")}'
}

# lb_name_list ROOT [MAX]: the paths on standard input (one a line; a line
# feed in a name shows as \n) relative to ROOT, indented, at most MAX (10)
# of them and then how many more.
lb_name_list() {
  local root=$1 max=${2:-10}
  awk -v root="$root/" -v max="$max" '{
      p = $0; if (index(p, root) == 1) p = substr(p, length(root) + 1)
      if (++n <= max) print "                 " p
    } END {if (n > max) print "                 ... and " n - max " more"}'
}

# lb_not_replicated_names HISTORY: the entries the history log names as not
# replicated (status 95), relative to source_dir, for lb_name_list.
lb_not_replicated_names() {
  local history=$1
  [ -f "$history" ] || return 0
  awk -F'|' '$7 + 0 == 95 {print $11}' "$history" | sort -u | lb_name_list "$source_dir"
}

# lb_unsendable_names: the entries of source_dir whose names hold '|' or a
# line feed, for lb_name_list.
lb_unsendable_names() {
  local nl=$'\n'
  find "$source_dir" \( -name '*|*' -o -name "*$nl*" \) -print0 |
    while IFS= read -r -d '' p; do printf '%s\n' "${p//$nl/\\n}"; done | lb_name_list "$source_dir"
}

# lb_demo_setup [DIRECTORY]: what both demos do first. Checks the
# arguments, builds, and makes the demo directory (QV_DEMO_DIR, else a new
# one under /tmp) with an empty replica. Sets source_dir (the directory
# given, else a small generated tree of mostly text), demo, rcv, snd,
# store, and shared and linkpw (new random passwords: the transport's,
# shared by both hosts, and the link's).
lb_demo_setup() {
  if [ $# -gt 1 ]; then
    echo "usage: $0 [directory]" >&2
    exit 2
  fi
  source_dir=""
  if [ $# -eq 1 ]; then
    [ -d "$1" ] || fail "$1 is not a directory"
    source_dir=$(cd "$1" && pwd -P)
  fi
  say "installing what is missing and building (release) in build-release/"
  lb_build_release
  demo=${QV_DEMO_DIR:-$(mktemp -d /tmp/qvdemo.XXXXXX)}
  mkdir -p "$demo"
  demo=$(cd "$demo" && pwd -P)
  rcv="$demo/receiver"
  snd="$demo/sender"
  store="$demo/replica"
  rm -rf "$store"
  mkdir -p "$store"
  if [ -z "$source_dir" ]; then
    source_dir="$demo/source"
    rm -rf "$source_dir"
    say "generating a small tree in $source_dir"
    local d f
    for d in 1 2 3 4; do
      mkdir -p "$source_dir/dir $d/nested/deeper"
      for f in $(seq 1 50); do
        seq 1 $((f * 20)) | sed "s/^/line of file $f in dir $d: /" >"$source_dir/dir $d/file $f.txt"
      done
      printf 'text in %s\n' "$d" >"$source_dir/dir $d/nested/readme.txt"
      : >"$source_dir/dir $d/nested/deeper/empty"
    done
    head -c $((8 << 20)) /dev/urandom >"$source_dir/large.bin"
    lb_demo_kinds "$source_dir/kinds"
  fi
  shared=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
  linkpw=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
}
