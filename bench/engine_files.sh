#!/usr/bin/env bash
# Many small files end to end through the engine, beside rsync: a tree of
# small text files is queued with qvq, the engine journals it and runs its
# senders against a receiver on loopback (release build), and the time from
# the request to the job's end gives files per second. Before each case the
# same tree goes to an rsync daemon on loopback (rsync -a), so that both
# figures come from the same minutes. Both replicas are checked file by
# file. Besides the rates it prints the CPU time per file of the engine,
# of its senders and of the receiver (user + system, from /proc), and of
# rsync's client and daemon together.
#
#   bench/engine_files.sh
#
# Cases (QV_BENCH_CASES, "defaults wide"): `defaults` runs the link's
# defaults (1 transfer worker, 256 files per batch), `wide` 4 workers of
# 4,096 files. QV_BENCH_FILES (20000) files in directories of
# QV_BENCH_PER_DIR (500); QV_BENCH_RUNS (1) runs of each case. Goals:
# files/s at least rsync's in both cases, CPU at most 150 us per file over
# engine, sender and receiver. The receiver makes each file durable before
# it reports it, which rsync does not: QV_BENCH_REPLICAS=/dev/shm puts both
# replicas in memory, where syncs cost nothing, to show what that costs.
# QV_BENCH_BIN runs another build's programs;
# QV_BENCH_DIR holds the data (a new directory in /tmp, removed at the end).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
. scripts/loopback_hosts.sh
. bench/compare_lib.sh
. bench/engine_lib.sh

nfiles=${QV_BENCH_FILES:-20000}
per_dir=${QV_BENCH_PER_DIR:-500}
runs=${QV_BENCH_RUNS:-1}
read -r -a cases <<<"${QV_BENCH_CASES:-defaults wide}"

say "installing what is missing and building (release) in build-release/"
eng_setup
trap eng_cleanup EXIT
trap 'exit 130' INT TERM

src="$work/source"
eng_note "making $nfiles small files in $src"
eng_make_tree "$src" "$nfiles" "$per_dir"
bytes=$(du -sb "$src" | cut -f1)
replicas=$(mktemp -d "${QV_BENCH_REPLICAS:-$work}/qvreplicas.XXXXXX")
trap 'eng_cleanup; rm -rf "$replicas"' EXIT
cmp_start_rsyncd "$replicas/rsync-dest"

# run_case NAME WORKERS ROWSIZE RUN: one rsync run, then one engine run;
# appends the figure line to `rows`.
run_case() {
  local name=$1 workers=$2 rowsize=$3 run=$4 rs rs_secs rs_ticks store rcv snd cfg e0 s0 r0 e1 s1 r1 t0 t1 secs
  eng_note "$name run $run/$runs: rsync"
  rm -rf "$replicas/rsync-dest/$name"
  rs=$(eng_rsync "$src" "$name")
  read -r rs_secs rs_ticks <<<"$rs"
  diff -r -q "$src" "$replicas/rsync-dest/$name" >/dev/null || fail "the rsync replica differs from the source"

  store="$replicas/replica-$name"
  rcv="$work/receiver"
  snd="$work/sender"
  rm -rf "$store"
  mkdir -p "$store"
  cfg() {
    printf "<config><link name='bench'><sender hname='localhost'/>%s</link></config>\n" \
      "$(eng_receiver_xml 127.0.0.1 "$store" "$src" "$workers" "$rowsize" "$1")"
  }
  for p in "${eng_receivers[@]}"; do lb_stop_group "$p"; done
  eng_receivers=()
  eng_start_receiver "$rcv" "$(cfg "")"
  eng_start_engine "$snd" "$(cfg "port='$LB_PORT'")"
  eng_note "$name run $run/$runs: the engine, $workers worker(s) of $rowsize files"
  e0=$(eng_own_ticks "$LB_ENGINE_PID")
  s0=$(($(eng_ticks "$LB_ENGINE_PID") - e0))
  r0=$(eng_ticks "${eng_receivers[0]}")
  t0=$(lb_now)
  lb_queue_and_wait "$snd" bench "$src" 2 || fail "qvq was refused; see $snd/qvq.out"
  t1=$(lb_now)
  e1=$(eng_own_ticks "$LB_ENGINE_PID")
  s1=$(($(eng_ticks "$LB_ENGINE_PID") - e1))
  secs=$(lb_elapsed "$t0" "$t1")
  # The kept senders hold their connections (and the receiver's processes
  # serving them) until the engine stops.
  lb_stop_engine "$snd"
  cmp_settle "${eng_receivers[0]}"
  r1=$(eng_ticks "${eng_receivers[0]}")
  eng_note "$name run $run/$runs: checking the replica"
  [ "$(find "$store" -type f | wc -l)" -eq "$nfiles" ] || fail "the replica of $name does not hold $nfiles files"
  diff -r -q "$src" "$store" >/dev/null || fail "the replica of $name differs from the source"
  local e=$((e1 - e0)) s=$((s1 - s0)) r=$((r1 - r0))
  rows+=("$(printf '| %-8s | %6s s | %7s | %6s s | %7s | %5s | %5s | %5s | %5s | %5s | %5s | %s |' \
    "$name" "$secs" "$(eng_rate "$nfiles" "$secs")" "$rs_secs" "$(eng_rate "$nfiles" "$rs_secs")" \
    "$(eng_ratio "$rs_secs" "$secs")" "$(eng_us_per "$e" "$nfiles")" "$(eng_us_per "$s" "$nfiles")" \
    "$(eng_us_per "$r" "$nfiles")" "$(eng_us_per $((e + s + r)) "$nfiles")" "$(eng_us_per "$rs_ticks" "$nfiles")" \
    "$(eng_machine)")")
}

rows=()
for run in $(seq "$runs"); do
  for c in "${cases[@]}"; do
    case "$c" in
      defaults) run_case defaults 1 256 "$run" ;;
      wide) run_case wide 4 4096 "$run" ;;
      *) fail "unknown case $c (defaults, wide)" ;;
    esac
  done
done

echo
echo "$nfiles files, $bytes bytes, replicas in $(df --output=fstype "$replicas" | tail -1); goals: qv files/s >= rsync's (ratio >= 1.00), CPU <= 150 us per file"
echo "| case     |     qv     | files/s | rsync     | files/s | ratio | CPU us/file: engine | sender | receiver | qv total | rsync | machine |"
echo "|----------|------------|---------|-----------|---------|-------|-------|-------|-------|-------|-------|---------|"
printf '%s\n' "${rows[@]}"
