#!/usr/bin/env bash
# The system as its users run it, on this machine: installs what is
# missing, makes a release build in build-release/, sets up a receiver host
# and a sending host (each a base directory of its own) under one demo
# directory, starts the receiver and the engine (qvdist) on free loopback
# ports and qvweb (the engine's live page) beside them, prints the page's
# address, queues a directory with qvq, prints the job's progress from the
# engine's own live report (qvstat -W) until the job is done, then prints a
# summary and checks the replica. Whatever it started is stopped when it
# ends, also after a failure.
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
web_pid=""
cleanup() {
  if [ -n "$web_pid" ]; then kill "$web_pid" 2>/dev/null || true; fi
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

web_port=$(lb_free_port)
QV_BASE_DIR="$snd" "$snd/bin/qvweb" -p "$LB_CONTROL_PORT" -P "$web_port" -i 1 </dev/null >"$demo/qvweb.out" 2>&1 &
web_pid=$!
for _ in $(seq 100); do lb_port_taken "$web_port" && break; sleep 0.05; done
lb_port_taken "$web_port" || fail "qvweb did not start; see $snd/logs/qvweb.log and $demo/qvweb.out"
say "watch it live: http://127.0.0.1:$web_port/ (qvweb; also /api/status and /metrics)"
# At a terminal there is time to open the page before the job starts, and
# the page stays until Enter is pressed at the end.
interactive=0
[ -t 0 ] && [ -t 1 ] && interactive=1
if [ "$interactive" = 1 ]; then
  say "open the page now; the job is queued in 15 s (Enter queues it at once)"
  read -r -t 15 _ || true
fi

nl=$'\n'
files=$(find "$source_dir" -type f ! -path '*|*' ! -path "*$nl*" -printf . | wc -c)
links=$(find "$source_dir" -type l ! -path '*|*' ! -path "*$nl*" -printf . | wc -c)
dirs=$(find "$source_dir" -type d ! -path '*|*' ! -path "*$nl*" -printf . | wc -c)
unsendable=$(find "$source_dir" \( -name '*|*' -o -name "*$nl*" \) -printf . | wc -c)
bytes=$(find "$source_dir" -type f ! -path '*|*' ! -path "*$nl*" -printf '%s\n' | awk '{s += $1} END {print s + 0}')

say "queuing $source_dir ($files files, $bytes bytes) with qvq"
start=$(lb_now)
QV_BASE_DIR="$snd" "$snd/bin/qvq" -p "$LB_CONTROL_PORT" -l demo -n "$source_dir" >"$demo/qvq.out" 2>&1 ||
  fail "qvq was refused; see $demo/qvq.out"
# qvq prints the job id the engine answered with: "[time] queued [...] job N".
jobid=$(sed -n 's/.*\] job \([0-9][0-9]*\)$/\1/p' "$demo/qvq.out" | tail -1)
[ -n "$jobid" ] || fail "the engine has no job for $source_dir"
say "job $jobid: its progress as the engine reports it (qvstat -W 1)"

# qvstat -W ends once the job has no row left; its lines go to a log too.
QV_BASE_DIR="$snd" timeout "${QV_DEMO_TIMEOUT:-600}" "$snd/bin/qvstat" -p "$LB_CONTROL_PORT" -l demo -W 1 \
  -m "$jobid" | tee "$demo/progress.log" | grep --line-buffered -v '^Took ' ||
  fail "the job did not finish in time; see $snd/logs/qvdist.log"
end=$(lb_now)

say "checking the replica (rsync -aHAXS --numeric-ids --checksum --dry-run against it, and its holes)"
lb_check_tree

seconds=$(lb_elapsed "$start" "$end")
last=$(grep " job $jobid " "$demo/progress.log" | tail -1)
echo
echo "  job          $jobid, queued with qvq, carried by the engine"
echo "  replicated   $files files, $links links, $dirs directories, $bytes bytes"
history="$snd/logs/history_demo_localhost_to_127.0.0.1.log"
echo "  skipped      $(lb_not_replicated "$history")" \
  "(devices, FIFOs and sockets are not replicated)"
lb_not_replicated_names "$history"
echo "               $unsendable names that hold '|' or a line feed (a list line cannot carry them)"
lb_unsendable_names
echo "  last report  ${last#*  }"
echo "  in           $seconds s ($(awk -v n="$files" -v s="$seconds" 'BEGIN {if (s > 0) printf "%.0f", n / s; else print "-"}') files/s)"
echo "  from         $source_dir"
echo "  to           $store (checked: identical, attribute by attribute, but for what was skipped)"
echo "  logs         $rcv/logs (receiver), $snd/logs (engine, sender, history, qvweb)"
echo
if [ "$interactive" = 1 ]; then
  say "the page stays at http://127.0.0.1:$web_port/ until you press Enter"
  read -r _ || true
fi
say "stopping qvweb, the engine and the receiver"
