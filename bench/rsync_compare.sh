#!/usr/bin/env bash
# Replicates the same data over loopback with this system (qv_receiver and
# qv_sender, release build) and with rsync pushing to an rsync daemon, and
# prints each time and the ratio (qv / rsync: below 1 means qv was faster).
# Both tools run on one machine, so other load on it shows in the times.
#
# Cases: a tree of many small files, a few large files, and the update of a
# large file of which a small part changed. Each case starts from the same
# state for both tools and its replica is checked afterwards.
#
#   bench/rsync_compare.sh            both modes: defaults, then plain
#   bench/rsync_compare.sh default    this system's defaults (compression
#                                     level 9, transport encryption on)
#   bench/rsync_compare.sh plain      compression and encryption off
#
# Sizes: QV_BENCH_SMALL_FILES (5000), QV_BENCH_LARGE_FILES (4) of
# QV_BENCH_LARGE_MB (256), QV_BENCH_DELTA_MB (1024). QV_BENCH_SENDERS (4)
# senders run at once on the small-file tree, as the engine's transfer
# workers would. Each time is the best of QV_BENCH_RUNS (3) runs. QV_BENCH_DIR
# holds the data (a new directory in /tmp, removed at the end).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
. scripts/loopback_hosts.sh

modes=("$@")
[ ${#modes[@]} -gt 0 ] || modes=(default plain)
for m in "${modes[@]}"; do
  case "$m" in default|plain) ;; *) echo "usage: $0 [default|plain]..." >&2; exit 2 ;; esac
done

small_files=${QV_BENCH_SMALL_FILES:-5000}
large_files=${QV_BENCH_LARGE_FILES:-4}
large_mb=${QV_BENCH_LARGE_MB:-256}
delta_mb=${QV_BENCH_DELTA_MB:-1024}
senders=${QV_BENCH_SENDERS:-4}
runs=${QV_BENCH_RUNS:-3}

say() { printf 'bench: %s\n' "$*" >&2; }
fail() { printf 'bench: FAILED: %s\n' "$*" >&2; exit 1; }

say "installing what is missing and building (release) in build-release/"
lb_build_release
say "installing the reference tool (rsync) when it is missing"
scripts/setup.sh bench

work=${QV_BENCH_DIR:-$(mktemp -d /tmp/qvbench.XXXXXX)}
mkdir -p "$work"
work=$(cd "$work" && pwd -P)
rsync_pid=""
receiver_pid=""
cleanup() {
  lb_stop_group "$receiver_pid"
  lb_stop_group "$rsync_pid"
  [ -n "${QV_BENCH_DIR:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

same_tree() {
  diff <(cd "$1" && find . -type f -printf '%P %s\n' | LC_ALL=C sort) \
       <(cd "$2" && find . -type f -printf '%P %s\n' | LC_ALL=C sort) >/dev/null &&
    diff <(cd "$1" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r cat | md5sum) \
         <(cd "$2" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r cat | md5sum) >/dev/null
}

# ---- data ------------------------------------------------------------------
src="$work/src"
if [ ! -d "$src" ]; then
  say "generating data in $src"
  mkdir -p "$src/small" "$src/large" "$src/delta"
  # Many small files: 1 to 16 KiB of random bytes in 100 directories.
  head -c $((small_files * 16384)) /dev/urandom >"$work/pool"
  awk -v n="$small_files" 'BEGIN {srand(7); for (i = 0; i < n; i++) printf "%d %d %d\n", i, i % 100, 1024 + int(rand() * 15360)}' |
    while read -r i d size; do
      mkdir -p "$src/small/d$d"
      dd if="$work/pool" of="$src/small/d$d/f$i" bs=16384 skip="$i" count=1 status=none
      truncate -s "$size" "$src/small/d$d/f$i"
    done
  rm -f "$work/pool"
  for i in $(seq 1 "$large_files"); do
    head -c $((large_mb << 20)) /dev/urandom >"$src/large/big$i"
  done
  head -c $((delta_mb << 20)) /dev/urandom >"$src/delta/file"
  cp "$src/delta/file" "$work/delta.v1"
  # The change: 8 pieces of 8 KiB spread over the file.
  cp "$work/delta.v1" "$work/delta.v2"
  for k in 1 2 3 4 5 6 7 8; do
    head -c 8192 /dev/urandom | dd of="$work/delta.v2" bs=8192 seek=$((k * (delta_mb << 20) / 9 / 8192)) conv=notrunc status=none
  done
fi
small_bytes=$(du -sb "$src/small" | cut -f1)
large_bytes=$(du -sb "$src/large" | cut -f1)

# ---- rsync daemon ----------------------------------------------------------
rdest="$work/rsync-dest"
mkdir -p "$rdest"
rport=$(lb_free_port)
cat >"$work/rsyncd.conf" <<EOF
port = $rport
address = 127.0.0.1
use chroot = false
pid file = $work/rsyncd.pid
log file = $work/rsyncd.log
[bench]
  path = $rdest
  read only = false
  uid = $(id -u)
  gid = $(id -g)
EOF
setsid rsync --daemon --no-detach --config="$work/rsyncd.conf" </dev/null >"$work/rsyncd.out" 2>&1 &
rsync_pid=$!
disown
for _ in $(seq 100); do lb_port_taken "$rport" && break; sleep 0.05; done
lb_port_taken "$rport" || fail "the rsync daemon did not start"

rsync_to() { rsync -a "$1/" "rsync://127.0.0.1:$rport/bench/$2/"; }

# ---- this system -----------------------------------------------------------
rcv="$work/qv-receiver"
snd="$work/qv-sender"
store="$work/qv-store"
start_receiver() {
  local mode=$1 comp=9 force=Y
  [ "$mode" = plain ] && { comp=0; force=N; }
  export QV_FORCE_ENCRYPTION=$force
  local config="<config><link name='bench'><sender hname='localhost'/>
<receiver hname='127.0.0.1' storepath='$store' strip='$src' password='bench-link' compression='$comp' rowsize='8192'/>
</link></config>"
  rm -rf "$store"
  mkdir -p "$store"
  lb_make_host "$rcv" bench-shared "$config"
  lb_make_host "$snd" bench-shared "$config"
  lb_start_receiver "$rcv" || fail "qv_receiver did not start"
  receiver_pid=$LB_PID
  qport=$LB_PORT
}

# Sends the lists given, each by one sender, `senders` of them at once.
qv_send_lists() {
  local list running=0 failed=0
  local -a batch=()
  for list in "$@"; do
    QV_BASE_DIR="$snd" "$snd/bin/qv_sender" -t -l bench -r 127.0.0.1 -p "$qport" -i "$list" -s "$list.status" &
    batch+=($!)
    running=$((running + 1))
    if [ "$running" -ge "$senders" ]; then
      for p in "${batch[@]}"; do wait "$p" || failed=1; done
      batch=()
      running=0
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

# List files of a tree: directories first, then files; cut into `n` lists.
make_lists() {
  local dir=$1 n=$2 prefix=$3
  find "$dir" -mindepth 1 -type d >"$prefix.dirs"
  find "$dir" -type f >"$prefix.files"
  rm -f "$prefix".part.*
  local total per
  total=$(wc -l <"$prefix.files")
  per=$(( (total + n - 1) / n ))
  [ "$per" -gt 0 ] || per=1
  split -l "$per" -d -a 3 "$prefix.files" "$prefix.part."
}

# best_of SETUP RUN CHECK: the shortest time of $runs runs of RUN, each
# after SETUP (not timed) and followed by CHECK (not timed).
best_of() {
  local setup=$1 run=$2 check=$3 best="" t0 t1
  for _ in $(seq "$runs"); do
    eval "$setup"
    t0=$(lb_now)
    eval "$run"
    t1=$(lb_now)
    eval "$check"
    best=$(awk -v a="$best" -v b="$(lb_elapsed "$t0" "$t1")" 'BEGIN {print (a == "" || b + 0 < a + 0) ? b : a}')
  done
  echo "$best"
}

# tree_case DIR NAME SENDERS LABEL BYTES: the tree DIR to an empty place
# with both tools; the qv lists are cut for SENDERS senders at once.
tree_case() {
  local dir=$1 name=$2 n=$3 label=$4 bytes=$5 tq tr
  make_lists "$dir" "$n" "$work/$name"
  tq=$(best_of "rm -rf '$store/$name'" \
    "qv_send_lists '$work/$name.dirs'; qv_send_lists '$work/$name'.part.[0-9][0-9][0-9]" \
    "same_tree '$dir' '$store/$name' || fail 'qv replica of $name differs'")
  tr=$(best_of "rm -rf '$rdest/$name'" "rsync_to '$dir' '$name'" \
    "same_tree '$dir' '$rdest/$name' || fail 'rsync replica of $name differs'")
  row "$label" "$bytes" "$tq" "$tr"
}

# The old version in place (with an old time) before each delta run.
delta_reset() {
  mkdir -p "$1/delta"
  cp "$work/delta.v1" "$1/delta/file"
  touch -d '2000-01-01' "$1/delta/file"
}

row() {
  local name=$1 bytes=$2 tq=$3 tr=$4
  printf '| %-24s | %10s | %7s s | %7s s | %6s |\n' "$name" "$(awk -v b="$bytes" 'BEGIN {printf "%.1f MB", b / 1e6}')" \
    "$tq" "$tr" "$(awk -v a="$tq" -v b="$tr" 'BEGIN {printf "%.2f", a / b}')"
}

for mode in "${modes[@]}"; do
  say "mode $mode"
  start_receiver "$mode"
  echo
  if [ "$mode" = plain ]; then
    echo "qv: compression 0, transport encryption off; rsync: daemon, -a"
  else
    echo "qv: defaults (compression 9, transport encryption on); rsync: daemon, -a"
  fi
  echo
  echo "| case                     |       data |        qv |     rsync | qv/rs  |"
  echo "|--------------------------|------------|-----------|-----------|--------|"

  tree_case "$src/small" small "$senders" "$small_files small files" "$small_bytes"
  tree_case "$src/large" large "$large_files" "$large_files large files" "$large_bytes"

  # A large file with a small change: both replicas hold the old version.
  cp "$work/delta.v2" "$src/delta/file"
  printf '%s\n' "$src/delta/file" >"$work/delta.list"
  tq=$(best_of "delta_reset '$store'" "qv_send_lists '$work/delta.list'" \
    "cmp -s '$src/delta/file' '$store/delta/file' || fail 'qv delta replica differs'")
  tr=$(best_of "delta_reset '$rdest'" "rsync_to '$src/delta' delta" \
    "cmp -s '$src/delta/file' '$rdest/delta/file' || fail 'rsync delta replica differs'")
  sent=$(awk -F'|' '{print $5 + 0}' "$work/delta.list.status")
  row "64 KB changed in a file" "$((delta_mb << 20))" "$tq" "$tr"
  echo
  echo "(qv sent $sent bytes of file data for the change)"
  echo

  lb_stop_group "$receiver_pid"
  receiver_pid=""
done
