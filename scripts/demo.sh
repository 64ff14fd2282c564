#!/usr/bin/env bash
# One real replication on this machine: installs what is missing, makes a
# release build in build-release/, sets up a receiver and a sender host
# (each a base directory of its own) under one demo directory, starts the
# receiver on a free loopback port, replicates a directory to it, checks
# that the replica matches and prints a summary. Whatever it started is
# stopped when it ends, also after a failure.
#
#   scripts/demo.sh            replicate a small generated tree
#   scripts/demo.sh DIR        replicate DIR
#
# QV_DEMO_DIR names the demo directory (default: a new one under /tmp); it
# is kept, with the logs of both hosts, for a look afterwards.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

say() { printf 'demo: %s\n' "$*"; }
fail() { printf 'demo: FAILED: %s\n' "$*" >&2; exit 1; }

source_dir=""
if [ $# -gt 1 ]; then
  echo "usage: $0 [directory]" >&2
  exit 2
fi
if [ $# -eq 1 ]; then
  [ -d "$1" ] || fail "$1 is not a directory"
  source_dir=$(cd "$1" && pwd -P)
fi

say "installing what is missing"
scripts/setup.sh

say "building (release) in build-release/"
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF >/dev/null
cmake --build build-release -j "$(nproc)" --target qv_receiver qv_sender >/dev/null

demo=${QV_DEMO_DIR:-$(mktemp -d /tmp/qvdemo.XXXXXX)}
mkdir -p "$demo"
demo=$(cd "$demo" && pwd -P)
rcv="$demo/receiver"
snd="$demo/sender"
store="$demo/replica"
rm -rf "$rcv" "$snd" "$store"
mkdir -p "$rcv/bin" "$rcv/etc" "$snd/bin" "$snd/etc" "$store"

receiver_pid=""
cleanup() {
  if [ -n "$receiver_pid" ] && kill -0 "$receiver_pid" 2>/dev/null; then
    # The receiver and the children serving its connections.
    kill -TERM -- "-$receiver_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$receiver_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL -- "-$receiver_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ -z "$source_dir" ]; then
  source_dir="$demo/source"
  rm -rf "$source_dir"
  say "generating a small tree in $source_dir"
  mkdir -p "$source_dir"
  for d in 1 2 3 4; do
    mkdir -p "$source_dir/dir $d/nested/deeper"
    for f in $(seq 1 25); do
      head -c $((f * 397)) /dev/urandom >"$source_dir/dir $d/file $f.bin"
    done
    printf 'text in %s\n' "$d" >"$source_dir/dir $d/nested/readme.txt"
    : >"$source_dir/dir $d/nested/deeper/empty"
  done
  head -c $((8 << 20)) /dev/urandom >"$source_dir/large.bin"
fi

say "installing the programs into both hosts"
for host in "$rcv" "$snd"; do
  install -m 0755 build-release/bin/qv_receiver build-release/bin/qv_sender "$host/bin/"
done

# Both hosts share the transport password; the link's password is checked
# by the receiver.
shared=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
linkpw=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
for host in "$rcv" "$snd"; do
  printf '*:%s\n' "$shared" >"$host/etc/qvpasswd"
  chmod 600 "$host/etc/qvpasswd"
  cat >"$host/etc/qvdist.cfg" <<EOF
<config>
  <link name='demo'>
    <sender hname='localhost'/>
    <receiver hname='127.0.0.1' storepath='$store' strip='$source_dir' password='$linkpw' rowsize='4096'/>
  </link>
</config>
EOF
  chmod 600 "$host/etc/qvdist.cfg"
done

port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

say "starting the receiver"
port=""
for _ in $(seq 20); do
  candidate=$((20000 + RANDOM % 40000))
  port_taken "$candidate" && continue
  rm -f "$rcv/logs/qv_receiver.log"
  setsid env QV_BASE_DIR="$rcv" QV_DISTRIBUTION_PORT="$candidate" \
    "$rcv/bin/qv_receiver" -q >"$rcv/receiver.out" 2>&1 </dev/null &
  receiver_pid=$!
  for _ in $(seq 100); do
    grep -q "listening on port $candidate\$" "$rcv/logs/qv_receiver.log" 2>/dev/null && { port=$candidate; break; }
    kill -0 "$receiver_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$port" ] && break
  cleanup
  receiver_pid=""
done
[ -n "$port" ] || fail "the receiver did not start; see $rcv/logs and $rcv/receiver.out"
say "receiver (pid $receiver_pid) listens on 127.0.0.1:$port"

# The list of what to send: directories before what they hold, in batches
# of at most the link's rowsize. Names that a list line cannot carry are
# reported and left out.
lists="$snd/tmp/lists"
mkdir -p "$lists"
all="$snd/tmp/all.list"
(cd "$source_dir" && find . -mindepth 1 \( -type d -o -type f \) -print) | sed "s|^\./|$source_dir/|" >"$all.raw"
grep -v '|' "$all.raw" >"$all" || true
skipped=$(( $(wc -l <"$all.raw") - $(wc -l <"$all") ))
[ "$skipped" -eq 0 ] || say "leaving out $skipped names that hold '|'"
split -l 4096 -d -a 4 "$all" "$lists/batch."
files=$(cd "$source_dir" && find . -type f | wc -l)
bytes=$(cd "$source_dir" && find . -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}')

say "replicating $source_dir ($files files, $bytes bytes)"
start=$(date +%s.%N)
for list in "$lists"/batch.*; do
  [ -e "$list" ] || continue
  if ! QV_BASE_DIR="$snd" "$snd/bin/qv_sender" -t -l demo -r 127.0.0.1 -p "$port" \
      -i "$list" -s "$list.status"; then
    fail "the sender failed; see $snd/logs/qv_sender_demo_127.0.0.1.log"
  fi
  if awk -F'|' '$3 + 0 != 0' "$list.status" | grep -q .; then
    awk -F'|' '$3 + 0 != 0' "$list.status" | head -5 >&2
    fail "some files were not sent; see $list.status"
  fi
done
end=$(date +%s.%N)

say "checking the replica"
# Every directory and file that was listed must be there with the same content.
listing() { (cd "$1" && find . -mindepth 1 \( -type d -printf 'd %P\n' -o -type f -printf 'f %P\n' \) | grep -v '|' | LC_ALL=C sort); }
sums() { (cd "$1" && find . -type f ! -name '*|*' -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum); }
if ! diff <(listing "$source_dir") <(listing "$store") >"$demo/diff.out" ||
   ! diff <(sums "$source_dir") <(sums "$store") >>"$demo/diff.out"; then
  fail "the replica differs from the source; see $demo/diff.out"
fi

seconds=$(awk -v a="$start" -v b="$end" 'BEGIN {printf "%.3f", b - a}')
rate=$(awk -v n="$bytes" -v s="$seconds" 'BEGIN {if (s > 0) printf "%.1f", n / s / 1048576; else print "-"}')
echo
echo "  replicated   $files files, $bytes bytes"
echo "  in           $seconds s ($rate MiB/s)"
echo "  from         $source_dir"
echo "  to           $store (checked: identical)"
echo "  logs         $rcv/logs (receiver), $snd/logs (sender)"
echo
say "stopping the receiver"
