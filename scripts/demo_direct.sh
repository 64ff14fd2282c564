#!/usr/bin/env bash
# The plain host-to-host example: the sender program run by hand against a
# receiver, without the engine (scripts/demo.sh shows the engine at work).
# Installs what is missing, makes a
# release build in build-release/, sets up a receiver and a sender host
# (each a base directory of its own) under one demo directory, starts the
# receiver on a free loopback port, replicates a directory to it, checks
# that the replica matches and prints a summary. Whatever it started is
# stopped when it ends, also after a failure.
#
#   scripts/demo_direct.sh       replicate a small generated tree
#   scripts/demo_direct.sh DIR   replicate DIR
#
# QV_DEMO_DIR names the demo directory (default: a new one under /tmp); it
# is kept, with the logs of both hosts, for a look afterwards.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
. scripts/loopback_hosts.sh

lb_demo_setup "$@"

receiver_pid=""
trap 'lb_stop_group "$receiver_pid"' EXIT
trap 'exit 130' INT TERM

say "installing the programs and the configuration on both hosts"
config="<config>
  <link name='demo'>
    <sender hname='localhost'/>
    <receiver hname='127.0.0.1' storepath='$store' strip='$source_dir' password='$linkpw' rowsize='4096'/>
  </link>
</config>"
lb_make_host "$rcv" "$shared" "$config"
lb_make_host "$snd" "$shared" "$config"

say "starting the receiver"
lb_start_receiver "$rcv" || fail "the receiver did not start; see $rcv/logs and $rcv/receiver.out"
receiver_pid=$LB_PID
port=$LB_PORT
say "receiver (pid $receiver_pid) listens on 127.0.0.1:$port"

# What to send: directories before what they hold, in batches of the
# link's rowsize, as the engine would hand them out. Names that a list line
# cannot carry ('|' or a line feed) are reported and left out.
lists="$snd/tmp/lists"
mkdir -p "$lists"
nl=$'\n'
sendable=(\( -type d -o -type f \) ! -path '*|*' ! -path "*$nl*")
find "$source_dir" -mindepth 1 "${sendable[@]}" -print >"$lists/all"
skipped=$(find "$source_dir" \( -name '*|*' -o -name "*$nl*" \) -printf . | wc -c)
[ "$skipped" -eq 0 ] || say "leaving out $skipped names that hold '|' or a line feed (and what is below them)"
split -l 4096 -d -a 4 "$lists/all" "$lists/batch."
files=$(find "$source_dir" -type f ! -path '*|*' ! -path "*$nl*" -printf . | wc -c)
bytes=$(find "$source_dir" -type f ! -path '*|*' ! -path "*$nl*" -printf '%s\n' | awk '{s += $1} END {print s + 0}')

say "replicating $source_dir ($files files, $bytes bytes)"
start=$(lb_now)
for list in "$lists"/batch.*; do
  [ -e "$list" ] || continue
  QV_BASE_DIR="$snd" "$snd/bin/qv_sender" -t -l demo -r 127.0.0.1 -p "$port" -i "$list" -s "$list.status" ||
    fail "the sender failed; see $snd/logs/qv_sender_demo_127.0.0.1.log"
  if awk -F'|' '$3 + 0 != 0' "$list.status" | grep -q .; then
    awk -F'|' '$3 + 0 != 0' "$list.status" | head -5 >&2
    fail "some files were not sent; see $list.status"
  fi
done
end=$(lb_now)

say "checking the replica"
lb_check_replica

seconds=$(lb_elapsed "$start" "$end")
rate=$(awk -v n="$bytes" -v s="$seconds" 'BEGIN {if (s > 0) printf "%.1f", n / s / 1048576; else print "-"}')
echo
echo "  replicated   $files files, $bytes bytes"
echo "  in           $seconds s ($rate MiB/s)"
echo "  from         $source_dir"
echo "  to           $store (checked: identical)"
echo "  logs         $rcv/logs (receiver), $snd/logs (sender)"
echo
say "stopping the receiver"
