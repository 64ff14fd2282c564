#!/usr/bin/env bash
# The system as its users run it, on this machine: installs what is
# missing, makes a release build in build-release/, sets up a receiver host
# and a sending host (each a base directory of its own) under one demo
# directory, starts the receiver and the engine (qvdist) on free loopback
# ports, queues a directory with qvq, prints the progress (files and bytes
# done, and the rate) until the job is done, then prints a summary and
# checks the replica. Whatever it started is stopped when it ends, also
# after a failure.
#
#   scripts/demo.sh            replicate a small generated tree
#   scripts/demo.sh DIR        replicate DIR
#
# QV_DEMO_DIR names the demo directory (default: a new one under /tmp); it
# is kept, with the logs of both hosts, for a look afterwards.
# scripts/demo_direct.sh runs the sender by hand instead of the engine.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
. scripts/loopback_hosts.sh

lb_demo_setup "$@"

receiver_pid=""
cleanup() {
  lb_stop_engine "$snd"
  lb_stop_group "$receiver_pid"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say "installing the programs and the configuration on both hosts"
link_config() {
  local port_attr=$1
  printf "<config>\n  <link name='demo'>\n    <sender hname='localhost'/>\n"
  printf "    <receiver hname='127.0.0.1' storepath='%s' strip='%s' password='%s' %s/>\n" \
    "$store" "$source_dir" "$linkpw" "$port_attr"
  printf "  </link>\n</config>\n"
}
lb_make_host "$rcv" "$shared" "$(link_config "")"

say "starting the receiver"
lb_start_receiver "$rcv" || fail "the receiver did not start; see $rcv/logs and $rcv/receiver.out"
receiver_pid=$LB_PID
port=$LB_PORT
say "receiver (pid $receiver_pid) listens on 127.0.0.1:$port"

lb_make_host "$snd" "$shared" "$(link_config "port='$port'")"
say "starting the engine"
lb_start_engine "$snd" || fail "the engine did not start; see $snd/logs/qvdist.log and $snd/engine.out"
say "engine (pid $LB_ENGINE_PID) serves its control port 127.0.0.1:$LB_CONTROL_PORT"

nl=$'\n'
files=$(find "$source_dir" -type f ! -path '*|*' ! -path "*$nl*" -printf . | wc -c)
bytes=$(find "$source_dir" -type f ! -path '*|*' ! -path "*$nl*" -printf '%s\n' | awk '{s += $1} END {print s + 0}')

say "queuing $source_dir ($files files, $bytes bytes) with qvq"
start=$(lb_now)
QV_BASE_DIR="$snd" "$snd/bin/qvq" -p "$LB_CONTROL_PORT" -l demo -n "$source_dir" >"$demo/qvq.out" 2>&1 ||
  fail "qvq was refused; see $demo/qvq.out"
statdb="$snd/data/statdb"
journal="$snd/data/demo_db"
jobid=$(sqlite3 "$statdb" "select max(jobid) from joblist where dirname = '${source_dir//\'/\'\'}';")
[ -n "$jobid" ] || fail "the engine has no job for $source_dir"
say "job $jobid"

# Progress from the engine's own records: each sender run stores its
# figures, and a job is finished once none of its rows is left.
done_files=0
done_bytes=0
deadline=$(( $(date +%s) + ${QV_DEMO_TIMEOUT:-600} ))
while :; do
  IFS='|' read -r done_files done_bytes finished < <(sqlite3 "$statdb" \
    "select ifnull(sum(nsuccess),0), ifnull(sum(nbsent),0), ifnull(max(finished),0) from fstatus where jobid = $jobid;")
  left=$(sqlite3 "$journal" "select count(*) from \"qv_demo_127.0.0.1\" where jobid = $jobid;" 2>/dev/null || echo "?")
  now=$(lb_now)
  secs=$(lb_elapsed "$start" "$now")
  rate=$(awk -v n="$done_bytes" -v f="$done_files" -v s="$secs" \
    'BEGIN {if (s > 0) printf "%.0f files/s, %.1f MiB/s", f / s, n / s / 1048576; else print "-"}')
  printf '  %8s s  %7d entries done  %12.0f bytes sent  %s  (%s rows left)\n' "$secs" "$done_files" "$done_bytes" "$rate" "$left"
  [ "$finished" = "1" ] && [ "$left" = "0" ] && break
  [ "$(date +%s)" -lt "$deadline" ] || fail "the job did not finish in time; see $snd/logs/qvdist.log"
  sleep 1
done
end=$(lb_now)

say "checking the replica"
lb_check_replica

seconds=$(lb_elapsed "$start" "$end")
runs=$(sqlite3 "$statdb" "select count(*) from fstatus where jobid = $jobid;")
echo
echo "  job          $jobid, queued with qvq, carried by the engine in $runs sender runs"
echo "  replicated   $files files, $bytes bytes ($done_bytes bytes sent)"
echo "  in           $seconds s ($(awk -v n="$files" -v s="$seconds" 'BEGIN {if (s > 0) printf "%.0f", n / s; else print "-"}') files/s)"
echo "  from         $source_dir"
echo "  to           $store (checked: identical)"
echo "  logs         $rcv/logs (receiver), $snd/logs (engine, sender, history)"
echo
say "stopping the engine and the receiver"
