#!/usr/bin/env bash
# Real time through the whole system: the file-system monitor watches a
# tree, hands its changes to the engine, and the engine's senders carry them
# to a receiver on loopback (release build, the link's defaults: 1 worker,
# 256 files per batch; the monitor's defaults: poll time 60 s). Two figures,
# each beside its goal:
#
#   latency  QV_BENCH_CHANGES (60) new files written at QV_BENCH_RATE (5) a
#            second; for each, the time from its write to its arrival on
#            the receiver, complete (median, p99, fastest, slowest);
#   burst    QV_BENCH_BURSTS ("5000 10000") files created as fast as one
#            process can, and the time from the first create until all of
#            them have arrived.
#
#   bench/monitor_latency.sh
#
# Every file is checked on the receiver. QV_BENCH_BIN runs another build's
# programs; QV_BENCH_DIR holds the data (a new directory in /tmp, removed at
# the end). Extra settings for the monitor go in QV_BENCH_MONITOR_ENV (for
# example "QV_RT_QUIET_MS=50").
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
. scripts/loopback_hosts.sh
. bench/compare_lib.sh
. bench/engine_lib.sh

changes=${QV_BENCH_CHANGES:-60}
rate=${QV_BENCH_RATE:-5}
read -r -a bursts <<<"${QV_BENCH_BURSTS:-5000 10000}"

say "installing what is missing and building (release) in build-release/"
eng_setup
trap eng_cleanup EXIT
trap 'exit 130' INT TERM

src="$work/source"
store="$work/replica"
mkdir -p "$src" "$store"
cfg() {
  printf "<config><link name='bench'><sender hname='localhost'/>%s</link></config>\n" \
    "$(eng_receiver_xml 127.0.0.1 "$store" "$src" 1 256 "$1")"
}
eng_start_receiver "$work/receiver" "$(cfg "")"
eng_start_engine "$work/sender" "$(cfg "port='$LB_PORT'")"
printf '%s\n' "$src" >"$eng_snd/etc/qvfsmonitor.cfg"
mlog="$eng_snd/logs/qvfsmonitor.log"
# shellcheck disable=SC2086
setsid env QV_BASE_DIR="$eng_snd" QV_COLLECTOR_PORT="$LB_CONTROL_PORT" ${QV_BENCH_MONITOR_ENV:-} \
  "$eng_snd/bin/qvfsmonitor" </dev/null >"$eng_snd/monitor.out" 2>&1 &
eng_monitor=$!
disown
lb_wait_for_line "$mlog" 0 "directories to monitor" "$eng_monitor" 600 || fail "qvfsmonitor did not start (see $mlog)"

# measure.py MODE SRC STORE ARGS: writes the files and watches the replica;
# prints the figures of the mode as one line.
cat >"$work/measure.py" <<'EOF'
import os, sys, time, threading
mode, src, store = sys.argv[1], sys.argv[2], sys.argv[3]
def body(name):
    return ("%s written for the real-time benchmark\n" % name) * 3
def arrived(rel, want):
    try:
        with open(os.path.join(store, rel)) as f:
            return f.read() == want
    except OSError:
        return False
if mode == "latency":
    n, rate = int(sys.argv[4]), float(sys.argv[5])
    os.makedirs(os.path.join(src, "lat"), exist_ok=True)
    written, seen, lock = {}, {}, threading.Lock()
    def watch():
        while len(seen) < n:
            with lock:
                todo = [k for k in written if k not in seen]
            for k in todo:
                if arrived(k, body(k)):
                    seen[k] = time.monotonic()
            if time.monotonic() - start > n / rate + 120:
                break
            time.sleep(0.002)
    start = time.monotonic()
    t = threading.Thread(target=watch)
    t.start()
    for i in range(n):
        rel = "lat/change%04d.txt" % i
        at = start + i / rate
        time.sleep(max(0, at - time.monotonic()))
        with open(os.path.join(src, rel), "w") as f:
            f.write(body(rel))
        with lock:
            written[rel] = time.monotonic()
        if i % int(rate * 5) == 0:
            print("bench:   %d of %d changes written, %d arrived" % (i, n, len(seen)), file=sys.stderr)
    t.join()
    lat = sorted(seen[k] - written[k] for k in seen)
    if len(lat) < n:
        print("bench: FAILED: only %d of %d changes arrived" % (len(lat), n), file=sys.stderr)
        sys.exit(1)
    p = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))]
    print("%.3f %.3f %.3f %.3f" % (p(0.5), p(0.99), lat[0], lat[-1]))
else:
    n, tag = int(sys.argv[4]), sys.argv[5]
    # The directory is made (and watched) first: the burst is of files.
    os.makedirs(os.path.join(src, tag), exist_ok=True)
    while not os.path.isdir(os.path.join(store, tag)):
        time.sleep(0.01)
    start = time.monotonic()
    for i in range(n):
        rel = "%s/f%06d.txt" % (tag, i)
        with open(os.path.join(src, rel), "w") as f:
            f.write(body(rel))
    made = time.monotonic() - start
    left = ["%s/f%06d.txt" % (tag, i) for i in range(n)]
    last = 0
    while left and time.monotonic() - start < 600:
        left = [k for k in left if not arrived(k, body(k))]
        if time.monotonic() - last > 2:
            print("bench:   %.1f s: %d of %d arrived" % (time.monotonic() - start, n - len(left), n), file=sys.stderr)
            last = time.monotonic()
        if left:
            time.sleep(0.01)
    if left:
        print("bench: FAILED: %d of %d files never arrived" % (len(left), n), file=sys.stderr)
        sys.exit(1)
    print("%.3f %.3f" % (time.monotonic() - start, made))
EOF

eng_note "latency: $changes changes at $rate a second"
read -r med p99 fast slow < <(python3 "$work/measure.py" latency "$src" "$store" "$changes" "$rate")
lat_machine=$(eng_machine)
rows=()
for b in "${bursts[@]}"; do
  eng_note "burst: $b creates"
  read -r secs made < <(python3 "$work/measure.py" burst "$src" "$store" "$b" "burst$b")
  rows+=("$(printf '| burst of %6s creates, all arrived | %7s s (created in %s s) | <= 3 s | %s |' "$b" "$secs" "$made" "$(eng_machine)")")
done
eng_note "checking the replica"
diff -r -q "$src" "$store" >/dev/null || fail "the replica differs from the source"

echo
echo "| figure | measured | goal | machine |"
echo "|---|---|---|---|"
printf '| change to arrival, %s changes at %s/s: median | %s s | <= 0.5 s | %s |\n' "$changes" "$rate" "$med" "$lat_machine"
printf '| same, p99 (fastest %s s, slowest %s s) | %s s | <= 1.5 s | %s |\n' "$fast" "$slow" "$p99" "$lat_machine"
printf '%s\n' "${rows[@]}"
