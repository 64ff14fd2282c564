#!/usr/bin/env bash
# The engine with a large backlog: rows are queued (qvq -f, lists of paths)
# for a receiver that is paused, so that they stay pending, and the
# benchmark measures, each beside its goal:
#
#   intake   rows committed per second for QV_BENCH_INTAKE (200000) more
#            rows into an empty journal, then with each backlog of
#            QV_BENCH_STEPS rows pending (goal: at least 0.9 x the empty
#            journal's rate); best of QV_BENCH_RUNS (3) such requests;
#   memory   the engine's resident memory at each step and its peak (goal:
#            100 MB whatever the backlog);
#   start    the time from starting the engine with the whole backlog
#            pending until its control port serves (goal: 5 s).
#
#   bench/engine_backlog.sh
#
# The paths need not exist: nothing is sent. At the end every queued row
# must be in the journal. QV_BENCH_STEPS ("1000000 10000000") are the
# backlogs measured. QV_BENCH_BIN runs another build's programs;
# QV_BENCH_DIR holds the data (a new directory in /tmp, removed at the end).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
. scripts/loopback_hosts.sh
. bench/compare_lib.sh
. bench/engine_lib.sh

intake=${QV_BENCH_INTAKE:-200000}
runs=${QV_BENCH_RUNS:-3}
read -r -a steps <<<"${QV_BENCH_STEPS:-1000000 10000000}"
chunk=500000

say "installing what is missing and building (release) in build-release/"
eng_setup
trap eng_cleanup EXIT
trap 'exit 130' INT TERM

# Nothing listens on the receiver's port, and the receiver is paused: the
# rows stay pending.
port=$(lb_free_port)
config="<config><link name='bench'><sender hname='localhost'/>$(
  eng_receiver_xml 127.0.0.1 /nonexistent/replica /nonexistent/source 1 256 "port='$port'")</link></config>"
eng_start_engine "$work/sender" "$config"
QV_BASE_DIR="$eng_snd" "$eng_snd/bin/qvpause" -p "$LB_CONTROL_PORT" -l bench -r 127.0.0.1 >"$work/pause.out" 2>&1 ||
  fail "qvpause failed; see $work/pause.out"
table="qv_bench_127.0.0.1"
queued=0

# queue_rows N: queues N new rows (lists of at most $chunk paths); sets
# queue_secs to the seconds it took.
queue_rows() {
  local n=$1 done=0 k t0 t1 next=$((queued + 1000000))
  t0=$(lb_now)
  while [ "$done" -lt "$n" ]; do
    k=$((n - done < chunk ? n - done : chunk))
    awk -v from=$((queued + done)) -v n="$k" 'BEGIN {
      for (i = from; i < from + n; i++) printf "/nonexistent/source/d%05d/note%08d.txt\n", i / 1000, i }' >"$work/list"
    QV_BASE_DIR="$eng_snd" "$eng_snd/bin/qvq" -p "$LB_CONTROL_PORT" -l bench -f "$work/list" >"$work/qvq.out" 2>&1 ||
      fail "qvq was refused; see $work/qvq.out"
    done=$((done + k))
    if [ $((queued + done)) -ge "$next" ]; then
      eng_note "  $((queued + done)) rows queued, engine at $(eng_mem "$LB_ENGINE_PID" | cut -d' ' -f1) MB"
      next=$((next + 1000000))
    fi
  done
  t1=$(lb_now)
  queued=$((queued + n))
  rm -f "$work/list"
  queue_secs=$(lb_elapsed "$t0" "$t1")
}

rows=()
figure() { rows+=("$(printf '| %s | %s | %s | %s |' "$1" "$2" "$3" "$(eng_machine)")"); }

# best_intake: the fastest of $runs requests of $intake rows each; sets
# secs and rate.
best_intake() {
  local i
  secs=""
  for i in $(seq "$runs"); do
    queue_rows "$intake"
    if [ -z "$secs" ] || awk -v a="$queue_secs" -v b="$secs" 'BEGIN {exit !(a + 0 < b + 0)}'; then secs=$queue_secs; fi
  done
  rate=$(eng_rate "$intake" "$secs")
}

eng_note "intake into an empty journal: $runs x $intake rows"
best_intake
base_rate=$rate
read -r rss peak <<<"$(eng_mem "$LB_ENGINE_PID")"
figure "intake, empty journal (up to $((runs * intake)) rows)" "$base_rate rows/s ($secs s)" "reference"
figure "engine memory, $queued pending" "$rss MB (peak $peak MB)" "<= 100 MB"
for target in "${steps[@]}"; do
  fill=$((target - queued))
  if [ "$fill" -gt 0 ]; then
    eng_note "filling the journal to $target pending rows"
    queue_rows "$fill"
  fi
  pending=$queued
  eng_note "intake with $queued pending: $runs x $intake rows"
  best_intake
  read -r rss peak <<<"$(eng_mem "$LB_ENGINE_PID")"
  figure "intake, $pending pending" "$rate rows/s ($secs s), $(eng_ratio "$rate" "$base_rate") x empty" \
    ">= 0.9 x"
  figure "engine memory, $queued pending" "$rss MB (peak $peak MB)" "<= 100 MB"
done

eng_note "restarting the engine with $queued rows pending"
lb_stop_engine "$eng_snd"
t0=$(lb_now)
lb_start_engine "$eng_snd" || fail "qvdist did not start again (see $eng_snd/logs)"
t1=$(lb_now)
figure "start with $queued pending, until the control port serves" "$(lb_elapsed "$t0" "$t1") s" "<= 5 s"
sleep 5
read -r rss peak <<<"$(eng_mem "$LB_ENGINE_PID")"
figure "engine memory 5 s after that start" "$rss MB (peak $peak MB)" "<= 100 MB"

eng_note "counting the journal's rows"
have=$(sqlite3 -cmd ".timeout 60000" "$eng_snd/data/bench_db" "select count(*) from \"$table\";")
[ "$have" -eq "$queued" ] || fail "the journal holds $have rows, not the $queued queued"
du=$(du -sm "$eng_snd/data" | cut -f1)

echo
echo "$queued rows queued, all in the journal ($du MB in the data directory)"
echo "| figure | measured | goal | machine |"
echo "|---|---|---|---|"
printf '%s\n' "${rows[@]}"
