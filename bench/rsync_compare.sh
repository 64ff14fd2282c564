#!/usr/bin/env bash
# Replicates the same data over loopback with this system (qv_receiver and
# qv_sender, release build) and with rsync pushing to an rsync daemon, and
# prints each time and the ratio (qv / rsync: below 1 means qv was faster).
# Both tools run on one machine, so other load on it shows in the times.
#
# Cases: a tree of many small files, a few large files (half of them text,
# half random bytes), and the update of a large file of which a small part
# changed. Each case starts from the same state for both tools and its
# replica is checked afterwards. Besides the time, each case shows the bytes
# on the wire and the CPU time of both sides, as bench/tree_compare.sh
# does (which runs a real tree).
#
#   bench/rsync_compare.sh            every mode: default, legacy, plain
#   bench/rsync_compare.sh default    this system's defaults (compression
#                                     level 9, TLS 1.3)
#   bench/rsync_compare.sh legacy     the same over the legacy wire
#                                     (AES-128-CBC)
#   bench/rsync_compare.sh plain      the legacy wire, compression and
#                                     encryption off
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
. bench/compare_lib.sh

modes=("$@")
[ ${#modes[@]} -gt 0 ] || modes=(default legacy plain)
for m in "${modes[@]}"; do
  case "$m" in default|legacy|plain) ;; *) echo "usage: $0 [default|legacy|plain]..." >&2; exit 2 ;; esac
done

small_files=${QV_BENCH_SMALL_FILES:-5000}
large_files=${QV_BENCH_LARGE_FILES:-4}
large_mb=${QV_BENCH_LARGE_MB:-256}
delta_mb=${QV_BENCH_DELTA_MB:-1024}
senders=${QV_BENCH_SENDERS:-4}
runs=${QV_BENCH_RUNS:-3}

if [ -z "${QV_BENCH_NET:-}" ]; then
  say "installing what is missing (rsync) and building (release) in build-release/"
  scripts/setup.sh bench
  [ -n "${QV_BENCH_BIN:-}" ] || lb_build_release
  cmp_private_net "$0" "${modes[@]}"
fi
cmp_private_net

cmp_workdir
trap cmp_cleanup EXIT
trap 'exit 130' INT TERM

# ---- data ------------------------------------------------------------------
# Text: numbered lines of words, as in sources, logs and notes.
make_text() {
  awk -v n="$1" -v seed="$2" 'BEGIN {
    split("the of and to in is for on that with by this as data file from be are at or it an was which", w, " ")
    srand(seed)
    for (t = 0; t < n; ) {
      line = sprintf("%6d:", int(rand() * 100000))
      k = 4 + int(rand() * 10)
      for (j = 0; j < k; j++) line = line " " w[1 + int(rand() * 24)]
      line = line "\n"
      if (t + length(line) > n) line = substr(line, 1, n - t)
      printf "%s", line
      t += length(line)
    }
  }'
}

src="$work/src"
if [ ! -d "$src" ]; then
  say "generating data in $src"
  mkdir -p "$src/small" "$src/large" "$src/delta"
  # Many small files of 1 to 16 KiB in 100 directories: every other one
  # text, the others random bytes.
  head -c $((small_files * 16384)) /dev/urandom >"$work/pool"
  make_text $((small_files * 16384)) 7 >"$work/text"
  awk -v n="$small_files" 'BEGIN {srand(7); for (i = 0; i < n; i++) printf "%d %d %d\n", i, i % 100, 1024 + int(rand() * 15360)}' |
    while read -r i d size; do
      mkdir -p "$src/small/d$d"
      pool="$work/pool"
      [ $((i % 2)) -eq 0 ] && pool="$work/text"
      dd if="$pool" of="$src/small/d$d/f$i" bs=16384 skip="$i" count=1 status=none
      truncate -s "$size" "$src/small/d$d/f$i"
    done
  rm -f "$work/pool" "$work/text"
  # Large files: every other one text (a text of 8 MB over and over).
  make_text $((8 << 20)) 11 >"$work/text"
  for i in $(seq 1 "$large_files"); do
    if [ $((i % 2)) -eq 0 ]; then
      for _ in $(seq $(((large_mb + 7) / 8))); do cat "$work/text"; done | head -c $((large_mb << 20)) >"$src/large/big$i" || true
    else
      head -c $((large_mb << 20)) /dev/urandom >"$src/large/big$i"
    fi
  done
  rm -f "$work/text"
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

rdest="$work/rsync-dest"
cmp_start_rsyncd "$rdest"

rcv="$work/qv-receiver"
snd="$work/qv-sender"
store="$work/qv-store"
start_receiver() {
  local comp=9
  [ "$1" = plain ] && comp=0
  rm -rf "$store"
  mkdir -p "$store"
  cmp_start_receiver "$1" "<config $(cmp_transport_attr "$1")><link name='bench'><sender hname='localhost'/>
<receiver hname='127.0.0.1' storepath='$store' strip='$src' password='bench-link' compression='$comp' rowsize='8192'/>
</link></config>"
}

# tree_case DIR NAME SENDERS LABEL BYTES: the tree DIR to an empty place
# with both tools; its files are cut into lists for SENDERS senders at once.
tree_case() {
  local dir=$1 name=$2 n=$3 label=$4 bytes=$5 tq tr total
  total=$(find "$dir" -type f | wc -l)
  cmp_make_lists "$dir" "$work/$name" $(( (total + n - 1) / n > 0 ? (total + n - 1) / n : 1 ))
  tq=$(cmp_best_of "qv $label" "rm -rf '$store/$name'" \
    "cmp_send_lists bench 1 '$work/$name.dirs'; cmp_send_lists bench $n '$work/$name'.part.[0-9][0-9][0-9]" \
    "same_tree '$dir' '$store/$name' || fail 'qv replica of $name differs'" '$receiver_pid')
  tr=$(cmp_best_of "rsync $label" "rm -rf '$rdest/$name'" "rsync_to '$dir' '$name'" \
    "same_tree '$dir' '$rdest/$name' || fail 'rsync replica of $name differs'" '$rsync_pid')
  cmp_row "$label" "$bytes" "$tq" "$tr"
}

# The old version in place (with an old time) before each delta run.
delta_reset() {
  mkdir -p "$1/delta"
  cp "$work/delta.v1" "$1/delta/file"
  touch -d '2000-01-01' "$1/delta/file"
}

for mode in "${modes[@]}"; do
  say "mode $mode"
  start_receiver "$mode"
  echo
  echo "$(cmp_mode_text "$mode"); rsync: daemon, -a"
  echo "Best of $runs runs; wire: loopback bytes ($QV_BENCH_NET network namespace); CPU: both sides."
  echo
  cmp_header

  tree_case "$src/small" small "$senders" "$small_files small files" "$small_bytes"
  tree_case "$src/large" large "$large_files" "$large_files large files" "$large_bytes"

  # A large file with a small change: both replicas hold the old version.
  cp "$work/delta.v2" "$src/delta/file"
  printf '%s\n' "$src/delta/file" >"$work/delta.list"
  tq=$(cmp_best_of "qv delta" "delta_reset '$store'" "cmp_send_lists bench 1 '$work/delta.list'" \
    "cmp -s '$src/delta/file' '$store/delta/file' || fail 'qv delta replica differs'" '$receiver_pid')
  tr=$(cmp_best_of "rsync delta" "delta_reset '$rdest'" "rsync_to '$src/delta' delta" \
    "cmp -s '$src/delta/file' '$rdest/delta/file' || fail 'rsync delta replica differs'" '$rsync_pid')
  sent=$(awk -F'|' '{print $5 + 0}' "$work/delta.list.status")
  cmp_row "64 KB changed in a file" "$((delta_mb << 20))" "$tq" "$tr"
  echo
  echo "(qv sent $sent bytes of file data for the change)"
  echo

  lb_stop_group "$receiver_pid"
  receiver_pid=""
done
