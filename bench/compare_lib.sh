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

# cmp_best_of LABEL SETUP RUN CHECK SERVER_PIDS: the best of $runs runs of
# RUN, each after SETUP and followed by CHECK (neither measured), with
# progress on stderr every few seconds. SERVER_PIDS are the long-running
# processes that serve the run (their time counts with the run's), as
# words expanded after SETUP (e.g. '$receiver_pid'). Prints
# "seconds wire_bytes cpu_seconds" of the fastest run.
cmp_best_of() {
  local label=$1 setup=$2 run=$3 check=$4 servers=$5 pids i t0 t1 b0 b1 c0 c1 s0 s1 ticker secs
  local best="" best_bytes="" best_cpu="" me=$BASHPID
  local hz
  hz=$(getconf CLK_TCK)
  for i in $(seq "$runs"); do
    eval "$setup"
    eval "pids=\"$servers\""
    # shellcheck disable=SC2086
    cmp_settle $pids
    b0=$(cmp_lo_bytes)
    cmp_progress "$label" "$i" "$b0" &
    ticker=$!
    # shellcheck disable=SC2086
    s0=$(cmp_ticks_of $pids)
    c0=$(cmp_ticks_children "$me")
    t0=$(lb_now)
    eval "$run"
    t1=$(lb_now)
    c1=$(cmp_ticks_children "$me")
    b1=$(cmp_lo_bytes)
    # shellcheck disable=SC2086
    cmp_settle $pids
    # shellcheck disable=SC2086
    s1=$(cmp_ticks_of $pids)
    kill "$ticker" 2>/dev/null || true
    wait "$ticker" 2>/dev/null || true
    eval "$check"
    secs=$(lb_elapsed "$t0" "$t1")
    say "  $label run $i/$runs: $secs s"
    if [ -z "$best" ] || awk -v a="$secs" -v b="$best" 'BEGIN {exit !(a + 0 < b + 0)}'; then
      best=$secs
      best_bytes=$((b1 - b0))
      best_cpu=$(awk -v t=$((c1 - c0 + s1 - s0)) -v hz="$hz" 'BEGIN {printf "%.2f", t / hz}')
    fi
  done
  echo "$best $best_bytes $best_cpu"
}

# Progress of a run: the seconds so far and the bytes loopback carried.
cmp_progress() {
  local label=$1 i=$2 b0=$3 start=$SECONDS
  while sleep 5; do
    say "  $label run $i/$runs: $((SECONDS - start)) s, $(cmp_mb $(($(cmp_lo_bytes) - b0))) MB on loopback so far"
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

# cmp_start_receiver MODE CONFIG_XML: a fresh receiver host in $rcv and a
# sender host in $snd with CONFIG_XML; MODE "plain" turns transport
# encryption off (compression is the configuration's). Sets receiver_pid
# and qport.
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

# cmp_send_lists LINK N LIST...: sends the lists given over LINK, each by
# one sender run, N runs at once; every file must have been sent.
cmp_send_lists() {
  local link=$1 n=$2 list failed=0
  shift 2
  local -a batch=()
  for list in "$@"; do
    QV_BASE_DIR="$snd" "$snd/bin/qv_sender" -t -l "$link" -r 127.0.0.1 -p "$qport" -i "$list" -s "$list.status" &
    batch+=($!)
    if [ "${#batch[@]}" -ge "$n" ]; then
      for p in "${batch[@]}"; do wait "$p" || failed=1; done
      batch=()
    fi
  done
  for p in "${batch[@]}"; do wait "$p" || failed=1; done
  [ "$failed" -eq 0 ] || fail "a sender failed; see $snd/logs"
  for list in "$@"; do
    if awk -F'|' '$3 + 0 != 0' "$list.status" | grep -q .; then
      fail "some files of $list were not sent"
    fi
  done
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
