#!/usr/bin/env bash
# One engine feeding many receivers: the same tree of small text files is
# queued once for one receiver, then once for QV_BENCH_RECEIVERS (8)
# receivers of one link, each a receiver program of its own on a port of
# its own (names 127.0.0.1 to 127.0.0.N, all on loopback). The figure is
# the aggregate rate (files delivered to all receivers per second) over
# the rate to one receiver, measured in the same minutes; the goal is 4 x
# or more with 8 receivers on 8 cores. Every replica is checked. Beside it:
# CPU time per delivered file of the engine, its senders and the receivers.
#
#   bench/engine_fanout.sh
#
# On one machine the receivers share one disk, and each makes every file
# durable before it reports it: with a disk of their own, as on hosts of
# their own, QV_BENCH_REPLICAS=/dev/shm puts the replicas in memory (their
# syncs cost nothing), so that the figure is the engine's and its senders'.
#
# QV_BENCH_ROUNDS (1) rounds of both, taking turns: each figure is the best
# of its rounds, and the ratio of each round is printed beside them.
#
# QV_BENCH_FILES (20000) files in directories of QV_BENCH_PER_DIR (500);
# each receiver block has QV_BENCH_WORKERS (1) workers of QV_BENCH_ROWSIZE
# (256) files, the link's defaults. QV_BENCH_BIN runs another build's
# programs; QV_BENCH_DIR holds the data (a new directory in /tmp, removed at
# the end).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
. scripts/loopback_hosts.sh
. bench/compare_lib.sh
. bench/engine_lib.sh

nfiles=${QV_BENCH_FILES:-20000}
per_dir=${QV_BENCH_PER_DIR:-500}
nrcv=${QV_BENCH_RECEIVERS:-8}
workers=${QV_BENCH_WORKERS:-1}
rowsize=${QV_BENCH_ROWSIZE:-256}

say "installing what is missing and building (release) in build-release/"
eng_setup
trap eng_cleanup EXIT
trap 'exit 130' INT TERM

src="$work/source"
replicas=$(mktemp -d "${QV_BENCH_REPLICAS:-$work}/qvreplicas.XXXXXX")
trap 'eng_cleanup; rm -rf "$replicas"' EXIT
eng_note "making $nfiles small files in $src"
eng_make_tree "$src" "$nfiles" "$per_dir"

# fan N: one run to N receivers; sets fan_result to "seconds engine_ticks
# sender_ticks receiver_ticks" (the receivers stay up until the next run or
# the end, so that the clean-up finds them).
fan() {
  local n=$1 i blocks="" e0 s0 r0 e1 s1 r1 t0 t1 jobid left fin
  local -a q=(sqlite3 -cmd ".timeout 5000")
  for p in "${eng_receivers[@]}"; do lb_stop_group "$p"; done
  eng_receivers=()
  for i in $(seq "$n"); do
    rm -rf "$replicas/replica$i"
    mkdir -p "$replicas/replica$i"
    eng_start_receiver "$work/receiver$i" "<config><link name='bench'><sender hname='localhost'/>$(
      eng_receiver_xml "127.0.0.$i" "$replicas/replica$i" "$src" "$workers" "$rowsize")</link></config>"
    blocks+=$(eng_receiver_xml "127.0.0.$i" "$replicas/replica$i" "$src" "$workers" "$rowsize" "port='$LB_PORT'")
  done
  eng_start_engine "$work/sender" "<config><link name='bench'><sender hname='localhost'/>$blocks</link></config>"
  e0=$(eng_own_ticks "$LB_ENGINE_PID")
  s0=$(($(eng_ticks "$LB_ENGINE_PID") - e0))
  r0=0
  for p in "${eng_receivers[@]}"; do r0=$((r0 + $(eng_ticks "$p"))); done
  t0=$(lb_now)
  QV_BASE_DIR="$eng_snd" "$eng_snd/bin/qvq" -p "$LB_CONTROL_PORT" -l bench -n "$src" >"$eng_snd/qvq.out" 2>&1 ||
    fail "qvq was refused; see $eng_snd/qvq.out"
  jobid=$("${q[@]}" "$eng_snd/data/statdb" "select max(jobid) from joblist;")
  local next=2
  while :; do
    left=0
    for i in $(seq "$n"); do
      left=$((left + $("${q[@]}" "$eng_snd/data/bench_db" "select count(*) from \"qv_bench_127.0.0.$i\" where jobid = $jobid;")))
    done
    fin=$("${q[@]}" "$eng_snd/data/statdb" "select count(distinct receiver) from fstatus where jobid = $jobid and finished = 1;")
    [ "$left" -eq 0 ] && [ "$fin" -ge "$n" ] && break
    if [ "$(lb_elapsed "$t0" "$(lb_now)" | cut -d. -f1)" -ge "$next" ]; then
      say "  $(lb_elapsed "$t0" "$(lb_now)") s: $left rows left over $n receiver(s)"
      next=$((next + 2))
    fi
    sleep 0.05
  done
  t1=$(lb_now)
  e1=$(eng_own_ticks "$LB_ENGINE_PID")
  s1=$(($(eng_ticks "$LB_ENGINE_PID") - e1))
  read -r rss peak <<<"$(eng_mem "$LB_ENGINE_PID")"
  # The kept senders hold their connections (and the receivers' processes
  # serving them) until the engine stops.
  lb_stop_engine "$eng_snd"
  for p in "${eng_receivers[@]}"; do cmp_settle "$p"; done
  r1=0
  for p in "${eng_receivers[@]}"; do r1=$((r1 + $(eng_ticks "$p"))); done
  for i in $(seq "$n"); do
    diff -r -q "$src" "$replicas/replica$i" >/dev/null || fail "replica $i differs from the source"
  done
  fan_result="$(lb_elapsed "$t0" "$t1") $((e1 - e0)) $((s1 - s0)) $((r1 - r0)) $rss $peak"
}

# Rounds of one receiver, then all of them, taking turns; each figure is
# the best of its rounds (the shortest run), so that one run slowed by the
# machine's other users does not make the ratio.
rounds=${QV_BENCH_ROUNDS:-1}
best_one="" best_many="" ratios=""
for round in $(seq "$rounds"); do
  eng_note "round $round of $rounds: one receiver"
  fan 1
  one_now="$fan_result $(eng_machine | tr ' ' '_')"
  eng_note "round $round of $rounds: $nrcv receivers"
  fan "$nrcv"
  many_now="$fan_result $(eng_machine | tr ' ' '_')"
  ratios+="$(eng_ratio "$(eng_rate $((nfiles * nrcv)) "${many_now%% *}")" "$(eng_rate "$nfiles" "${one_now%% *}")") "
  if [ -z "$best_one" ] || awk -v a="${one_now%% *}" -v b="${best_one%% *}" 'BEGIN {exit !(a < b)}'; then best_one=$one_now; fi
  if [ -z "$best_many" ] || awk -v a="${many_now%% *}" -v b="${best_many%% *}" 'BEGIN {exit !(a < b)}'; then best_many=$many_now; fi
done
read -r one_s one_e one_snd one_r one_rss one_peak one_machine <<<"$best_one"
read -r many_s many_e many_snd many_r many_rss many_peak many_machine <<<"$best_many"
one_machine=${one_machine//_/ }
many_machine=${many_machine//_/ }
one_rate=$(eng_rate "$nfiles" "$one_s")
many_rate=$(eng_rate $((nfiles * nrcv)) "$many_s")
delivered=$((nfiles * nrcv))

echo
echo "$nfiles files to each receiver, $workers worker(s) of $rowsize files, replicas in $(df --output=fstype "$replicas" | tail -1) ($replicas); goal: $nrcv receivers >= 4 x one"
[ "$rounds" -gt 1 ] && echo "best of $rounds rounds, taking turns; the ratio of each round: $ratios"
echo "| receivers | seconds | files/s delivered | over one | CPU us/file: engine | sender | receiver | engine MB (peak) | machine |"
echo "|---|---|---|---|---|---|---|---|---|"
printf '| 1 | %s | %s | 1.00 | %s | %s | %s | %s (%s) | %s |\n' "$one_s" "$one_rate" "$(eng_us_per "$one_e" "$nfiles")" \
  "$(eng_us_per "$one_snd" "$nfiles")" "$(eng_us_per "$one_r" "$nfiles")" "$one_rss" "$one_peak" "$one_machine"
printf '| %s | %s | %s | %s | %s | %s | %s | %s (%s) | %s |\n' "$nrcv" "$many_s" "$many_rate" \
  "$(eng_ratio "$many_rate" "$one_rate")" "$(eng_us_per "$many_e" "$delivered")" "$(eng_us_per "$many_snd" "$delivered")" \
  "$(eng_us_per "$many_r" "$delivered")" "$many_rss" "$many_peak" "$many_machine"
