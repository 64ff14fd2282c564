# shellcheck shell=bash
# Shell functions the benchmarks beside rsync share: a private loopback to
# count the bytes on the wire exactly, CPU time of both sides, an rsync
# daemon, this system's receiver host, senders run in batches, the check of
# a replica, and the best of several measured runs with progress while
# each run goes. Sourced after scripts/loopback_hosts.sh from the top of the
# source tree; the caller sets `work` (its data directory) and `runs`.

say() { printf 'bench: %s\n' "$*" >&2; }
fail() { printf 'bench: FAILED: %s\n' "$*" >&2; exit 1; }

# cmp_workdir: `work` is QV_BENCH_DIR, else a new directory in /tmp;
# cmp_cleanup stops the receiver and the rsync daemon and removes a
# directory made here.
cmp_workdir() {
  work=${QV_BENCH_DIR:-$(mktemp -d /tmp/qvbench.XXXXXX)}
  mkdir -p "$work"
  work=$(cd "$work" && pwd -P)
  rsync_pid=""
  receiver_pid=""
}
cmp_cleanup() {
  lb_stop_group "$receiver_pid"
  lb_stop_group "$rsync_pid"
  [ -n "${QV_BENCH_DIR:-}" ] || rm -rf "$work"
}

# ---- Bytes on the wire -------------------------------------------------------

# cmp_private_net SCRIPT ARGS...: runs the script again in a network
# namespace of its own, where loopback carries nothing but the benchmark's
# traffic, so that its byte counters are exact. Returns only when no
# namespace can be made; the counters are then the machine's loopback,
# shared with whatever else runs.
cmp_private_net() {
  if [ -n "${QV_BENCH_NET:-}" ]; then
    [ "$QV_BENCH_NET" = private ] && ip link set lo up
    return 0
  fi
  local flag
  for flag in -n -rn; do
    if unshare "$flag" true 2>/dev/null; then
      exec unshare "$flag" -- env QV_BENCH_NET=private bash "$@"
    fi
  done
  say "no network namespace could be made: bytes on the wire count all of this machine's loopback"
  export QV_BENCH_NET=shared
}

# Bytes loopback received so far (each byte sent once counts once; TCP/IP
# headers included).
cmp_lo_bytes() { awk -F'[: ]+' '$2 == "lo" {print $3}' /proc/net/dev; }

# ---- CPU time ------------------------------------------------------------------

# Clock ticks of user and system time of the processes given, with their
# children that ended and were waited for.
cmp_ticks_of() {
  local pid total=0 fields
  for pid in "$@"; do
    [ -r "/proc/$pid/stat" ] || continue
    fields=$(sed 's/.*) //' "/proc/$pid/stat") || continue
    total=$((total + $(awk '{print $12 + $13 + $14 + $15}' <<<"$fields")))
  done
  echo "$total"
}

# Clock ticks of the children of the shell PID that ended.
cmp_ticks_children() { sed 's/.*) //' "/proc/$1/stat" | awk '{print $14 + $15}'; }

# Bytes the processes given read through read calls (their "rchar", with
# their children that ended and were waited for): files, pipes and sockets
# read with read(2), not those read with recv(2).
cmp_rchar_of() {
  local pid total=0 n
  for pid in "$@"; do
    n=$(awk '$1 == "rchar:" {print $2}' "/proc/$pid/io" 2>/dev/null) || continue
    total=$((total + ${n:-0}))
  done
  echo "$total"
}

# cmp_settle PID...: waits (up to 30 s) until the processes given have no
# children left, so that the time of the ones serving a run is counted.
cmp_settle() {
  local pid busy
  for _ in $(seq 300); do
    busy=0
    for pid in "$@"; do
      if cat "/proc/$pid/task/"*/children 2>/dev/null | grep -q '[0-9]'; then busy=1; fi
    done
    [ "$busy" -eq 0 ] && return 0
    sleep 0.1
  done
}

# ---- Runs ----------------------------------------------------------------------

# Bytes on the wire so far; a benchmark over another link defines its own.
cmp_wire_bytes() { cmp_lo_bytes; }

# cmp_measure LABEL SETUP RUN CHECK SERVER_PIDS [RUN_NO]: one measured run
# of RUN, after SETUP and followed by CHECK (neither measured), with
# progress on stderr every few seconds. SERVER_PIDS are the long-running
# processes that serve the run (their time counts as the serving side's),
# as words expanded after SETUP (e.g. '$receiver_pid'). Prints "seconds
# wire_bytes cpu_client cpu_server load": the client side is the processes
# RUN started and waited for, the load the one-minute load average at the
# run's end. Then the bytes read by each side, as cmp_rchar_of counts them.
cmp_measure() {
  local label=$1 setup=$2 run=$3 check=$4 servers=$5 i=${6:-1} pids t0 t1 b0 b1 c0 c1 s0 s1 ticker secs
  local me=$BASHPID hz load r0 r1 q0 q1
  hz=$(getconf CLK_TCK)
  eval "$setup"
  eval "pids=\"$servers\""
  # shellcheck disable=SC2086
  cmp_settle $pids
  b0=$(cmp_wire_bytes)
  cmp_progress "$label" "$i" "$b0" "$me" >/dev/null &
  ticker=$!
  # shellcheck disable=SC2086
  s0=$(cmp_ticks_of $pids)
  # shellcheck disable=SC2086
  q0=$(cmp_rchar_of $pids)
  c0=$(cmp_ticks_children "$me")
  r0=$(cmp_rchar_of "$me")
  t0=$(lb_now)
  eval "$run"
  t1=$(lb_now)
  c1=$(cmp_ticks_children "$me")
  r1=$(cmp_rchar_of "$me")
  b1=$(cmp_wire_bytes)
  load=$(cut -d' ' -f1 /proc/loadavg)
  # shellcheck disable=SC2086
  cmp_settle $pids
  # shellcheck disable=SC2086
  s1=$(cmp_ticks_of $pids)
  # shellcheck disable=SC2086
  q1=$(cmp_rchar_of $pids)
  kill "$ticker" 2>/dev/null || true
  wait "$ticker" 2>/dev/null || true
  eval "$check"
  secs=$(lb_elapsed "$t0" "$t1")
  say "  $label run $i/$runs: $secs s, $(cmp_mb $((b1 - b0))) MB on the wire, load $load"
  awk -v s="$secs" -v b=$((b1 - b0)) -v c=$((c1 - c0)) -v v=$((s1 - s0)) -v hz="$hz" -v l="$load" \
    -v rc=$((r1 - r0)) -v rs=$((q1 - q0)) 'BEGIN {printf "%s %.0f %.2f %.2f %s %.0f %.0f\n", s, b, c / hz, v / hz, l, rc, rs}'
}

# cmp_best_of LABEL SETUP RUN CHECK SERVER_PIDS: the best of $runs runs
# (cmp_measure). Prints "seconds wire_bytes cpu_seconds" of the fastest
# run, the CPU time of both sides together.
cmp_best_of() {
  local i r best="" secs bytes cc cs load out=""
  for i in $(seq "$runs"); do
    r=$(cmp_measure "$1" "$2" "$3" "$4" "$5" "$i")
    read -r secs bytes cc cs load _ <<<"$r"
    if [ -z "$best" ] || awk -v a="$secs" -v b="$best" 'BEGIN {exit !(a + 0 < b + 0)}'; then
      best=$secs
      out="$secs $bytes $(awk -v a="$cc" -v b="$cs" 'BEGIN {printf "%.2f", a + b}')"
    fi
  done
  echo "$out"
}

# Progress of a run: the seconds so far and the bytes on the wire, while
# the shell PARENT lives.
cmp_progress() {
  local label=$1 i=$2 b0=$3 parent=$4 start=$SECONDS
  while sleep 5 && kill -0 "$parent" 2>/dev/null; do
    say "  $label run $i/$runs: $((SECONDS - start)) s, $(cmp_mb $(($(cmp_wire_bytes) - b0))) MB on the wire so far"
  done
}

cmp_mb() { awk -v b="$1" 'BEGIN {printf "%.1f", b / 1e6}'; }

# ---- Checks -------------------------------------------------------------------

# Same regular files with the same content in both trees.
same_tree() {
  diff <(cd "$1" && find . -type f -printf '%P %s\n' | LC_ALL=C sort) \
       <(cd "$2" && find . -type f -printf '%P %s\n' | LC_ALL=C sort) >/dev/null &&
    diff <(cd "$1" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r cat | md5sum) \
         <(cd "$2" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r cat | md5sum) >/dev/null
}

# ---- rsync daemon ---------------------------------------------------------------

# cmp_start_rsyncd DEST: an rsync daemon on a free loopback port with the
# module "bench" at DEST. Sets rsync_pid and rport.
cmp_start_rsyncd() {
  local dest=$1
  mkdir -p "$dest"
  rport=$(lb_free_port)
  cat >"$work/rsyncd.conf" <<EOF
port = $rport
address = 127.0.0.1
use chroot = false
pid file = $work/rsyncd.pid
log file = $work/rsyncd.log
[bench]
  path = $dest
  read only = false
  uid = $(id -u)
  gid = $(id -g)
EOF
  rm -f "$work/rsyncd.pid"
  setsid rsync --daemon --no-detach --config="$work/rsyncd.conf" </dev/null >"$work/rsyncd.out" 2>&1 &
  rsync_pid=$!
  disown
  for _ in $(seq 100); do lb_port_taken "$rport" && break; sleep 0.05; done
  lb_port_taken "$rport" || fail "the rsync daemon did not start"
}

# rsync_to DIR NAME: DIR's content into NAME of the module.
rsync_to() { rsync -a "$1/" "rsync://127.0.0.1:$rport/bench/$2/"; }

# ---- This system -----------------------------------------------------------------

# cmp_transport_attr MODE: the transport attribute of a mode's
# configuration: "default" is TLS 1.3 (this system's default); "legacy"
# and "plain" run the legacy wire (AES-128-CBC; none for plain).
cmp_transport_attr() {
  case "$1" in
    legacy|plain) printf "transport='legacy'" ;;
  esac
}

# cmp_mode_text MODE: what a mode runs, for the tables.
cmp_mode_text() {
  case "$1" in
    default) echo "qv: defaults (compression 9, TLS 1.3)" ;;
    legacy) echo "qv: compression 9, the legacy wire (AES-128-CBC)" ;;
    plain) echo "qv: compression 0, the legacy wire without transport encryption" ;;
  esac
}

# cmp_start_receiver MODE CONFIG_XML: a fresh receiver host in $rcv and a
# sender host in $snd with CONFIG_XML; MODE "plain" turns the legacy wire's
# transport encryption off (compression and the transport are the
# configuration's). Sets receiver_pid and qport.
cmp_start_receiver() {
  local mode=$1 config=$2
  export QV_FORCE_ENCRYPTION=Y
  [ "$mode" = plain ] && export QV_FORCE_ENCRYPTION=N
  lb_make_host "$rcv" bench-shared "$config"
  lb_make_host "$snd" bench-shared "$config"
  lb_start_receiver "$rcv" || fail "qv_receiver did not start"
  receiver_pid=$LB_PID
  qport=$LB_PORT
}

# cmp_send_lists LINK N LIST...: sends the lists given over LINK as the
# engine's transfer workers do: N kept senders (`qv_sender -k`), each with
# one connection for all the lists it takes, the lists dealt out in turn
# (list i to sender i mod N), each sender with up to QV_BENCH_IN_FLIGHT
# (2, the engine's QV_BATCHES_IN_FLIGHT) lists asked for at once, the next
# one asked for as soon as one is answered; every file must have been
# sent. The senders are $snd's, run through the command prefix
# $cmp_client_run (empty: run here) against the receiver at
# ${cmp_receiver_addr:-127.0.0.1} on port $qport.
cmp_send_lists() {
  local link=$1 n=$2 k failed=0 q=$work/queue.$BASHPID
  shift 2
  local -a workers=()
  [ "$n" -le "$#" ] || n=$#
  for ((k = 0; k < n; k++)); do
    cmp_kept_worker "$link" "$q.w$k" "$k" "$n" "$@" &
    workers+=($!)
  done
  for k in "${workers[@]}"; do wait "$k" || failed=1; done
  rm -f "$q".*
  [ "$failed" -eq 0 ] || fail "a sender failed; see $snd/logs"
}

# cmp_kept_worker LINK PREFIX K N LIST...: one transfer worker of
# cmp_send_lists: a kept sender that takes lists K, K + N, ... in turn. Its
# own list and status files (PREFIX.list, PREFIX.list.1, ...: one of each
# per batch in flight and one more, so that the next list is asked for
# before the status file of the one answered is put aside) and pipes are
# PREFIX.*; each list's status file is left beside it as LIST.status. 1
# when a list was not sent whole.
cmp_kept_worker() {
  local link=$1 w=$2 k=$3 n=$4 i j slot slot_list answer sender rc=0 depth=${QV_BENCH_IN_FLIGHT:-2} answered=""
  shift 4
  local slots=$((depth + 1))
  local -a lists=("$@") mine=() asked=()
  for ((i = k; i < ${#lists[@]}; i += n)); do mine+=("${lists[i]}"); done
  # slot_file VAR BASE SLOT: VAR = the slot's file (no subshell: the
  # worker's own time is the engine's worker's, not bash's forks).
  slot_file() { if [ "$3" -eq 0 ]; then printf -v "$1" '%s' "$2"; else printf -v "$1" '%s.%s' "$2" "$3"; fi; }
  mkfifo "$w.in" "$w.out"
  # shellcheck disable=SC2086
  ${cmp_client_run:-} env QV_BASE_DIR="$snd" "$snd/bin/qv_sender" -t -k -l "$link" -r "${cmp_receiver_addr:-127.0.0.1}" \
    -p "$qport" -i "$w.list" -s "$w.status" <"$w.in" >"$w.out" &
  sender=$!
  exec {to}>"$w.in" {from}<"$w.out"
  # The answer of the oldest list asked for (answers come in order; lines
  # "+files bytes" tell the progress meanwhile); `answered` names it.
  take_answer() {
    local first=${asked[0]}
    asked=("${asked[@]:1}")
    answered=$first
    answer=""
    while read -r answer <&"$from"; do [[ $answer == +* ]] || break; done
    [ "$answer" = 0 ] && return 0
    say "the sender of ${first#*:} answered '${answer:-nothing}'"
    return 1
  }
  # The status file of the list answered goes beside it.
  put_aside() {
    [ -n "$answered" ] || return 0
    local from_slot
    slot_file from_slot "$w.status" "${answered%%:*}"
    mv -f "$from_slot" "${answered#*:}.status" 2>/dev/null || true
    answered=""
  }
  for ((j = 0; j < ${#mine[@]}; j++)); do
    if [ "${#asked[@]}" -ge "$depth" ]; then take_answer || { put_aside; rc=1; break; }; fi
    slot=$((j % slots))
    # As the engine writes a batch's list into its slot: here no copy, a
    # new name for it.
    slot_file slot_list "$w.list" "$slot"
    ln -f "${mine[j]}" "$slot_list"
    # A request names the batch's snapshot and slot ("<meta>|<volume>|<slot>"): no snapshot here.
    echo "||$slot" >&"$to" || { rc=1; break; }
    asked+=("$slot:${mine[j]}")
    put_aside
  done
  while [ "$rc" -eq 0 ] && [ "${#asked[@]}" -gt 0 ]; do
    take_answer || rc=1
    put_aside
  done
  exec {to}>&- {from}<&-
  wait "$sender" || rc=1
  # Every row of every list sent.
  if [ "$rc" -eq 0 ] && [ "${#mine[@]}" -gt 0 ]; then
    local bad
    bad=$(for list in "${mine[@]}"; do printf '%s.status\n' "$list"; done | xargs awk -F'|' '$3 + 0 != 0 {print FILENAME; exit}')
    [ -z "$bad" ] || { say "some files of ${bad%.status} were not sent"; rc=1; }
  fi
  return "$rc"
}

# cmp_make_lists DIR PREFIX ROWS: the directories of DIR in PREFIX.dirs and
# its files cut into lists of at most ROWS in PREFIX.part.NNN.
cmp_make_lists() {
  local dir=$1 prefix=$2 rows=$3
  find "$dir" -mindepth 1 -type d >"$prefix.dirs"
  find "$dir" -type f >"$prefix.files"
  rm -f "$prefix".part.*
  split -l "$rows" -d -a 3 "$prefix.files" "$prefix.part."
}

# ---- Data ----------------------------------------------------------------------

# cmp_kernel_tree: sets `dir` to the Linux 6.1 source tree of Debian's
# linux-source-6.1 (scripts/setup.sh bench installs it), unpacked once into
# ${XDG_CACHE_HOME:-$HOME/.cache}/qvbench/.
cmp_kernel_tree() {
  local cache=${XDG_CACHE_HOME:-$HOME/.cache}/qvbench unpack
  if [ ! -d "$cache/linux-source-6.1" ]; then
    say "unpacking /usr/src/linux-source-6.1.tar.xz into $cache (once)"
    mkdir -p "$cache"
    unpack=$(mktemp -d "$cache/unpack.XXXXXX")
    tar -xf /usr/src/linux-source-6.1.tar.xz -C "$unpack"
    mv "$unpack/linux-source-6.1" "$cache/linux-source-6.1"
    rmdir "$unpack"
  fi
  dir=$cache/linux-source-6.1
}

# cmp_make_big TREE BYTES OUT: OUT.v1, BYTES of TREE's files one after
# another (as often as it takes), and OUT.v2, the same with 4 KiB in its
# middle changed (not on a block boundary). Made once.
cmp_make_big() {
  local tree=$1 bytes=$2 out=$3
  [ -f "$out.v2" ] && return 0
  say "making a file of $(cmp_mb "$bytes") MB of the tree's text"
  (while :; do find "$tree" -type f -print0 | LC_ALL=C sort -z | xargs -0 cat || break; done) 2>/dev/null |
    head -c "$bytes" >"$out.v1" || true
  [ "$(stat -c %s "$out.v1")" -eq "$bytes" ] || fail "could not make the large file"
  cp "$out.v1" "$out.v2.tmp"
  head -c 4096 /dev/urandom | dd of="$out.v2.tmp" bs=4096 seek=$((bytes / 2 + 1234)) oflag=seek_bytes \
    conv=notrunc status=none
  mv "$out.v2.tmp" "$out.v2"
}

# ---- Output --------------------------------------------------------------------

cmp_header() {
  echo "| case                             |       data |        qv |     rsync | qv/rs | wire qv MB | wire rs MB | CPU qv s | CPU rs s |"
  echo "|----------------------------------|------------|-----------|-----------|-------|------------|------------|----------|----------|"
}

# cmp_row NAME DATA_BYTES "QV_RESULT" "RSYNC_RESULT" (results of cmp_best_of)
cmp_row() {
  local name=$1 bytes=$2 tq bq cq tr br cr
  read -r tq bq cq <<<"$3"
  read -r tr br cr <<<"$4"
  printf '| %-32s | %7s MB | %7s s | %7s s | %5s | %10s | %10s | %8s | %8s |\n' "$name" "$(cmp_mb "$bytes")" \
    "$tq" "$tr" "$(awk -v a="$tq" -v b="$tr" 'BEGIN {printf "%.2f", a / b}')" "$(cmp_mb "$bq")" "$(cmp_mb "$br")" \
    "$cq" "$cr"
}
