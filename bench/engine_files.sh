#!/usr/bin/env bash
# Many small files end to end through the engine: a tree of mostly text
# files is queued with qvq, the engine journals it and runs its senders
# against a receiver on loopback (release build), and the time from the
# request to the job's end gives files per second. The same tree then goes
# to an rsync daemon on loopback (rsync -a) for comparison; rsync is
# installed through scripts/setup.sh bench when missing. Both replicas are
# checked.
#
#   bench/engine_files.sh
#
# QV_BENCH_FILES (100000) files in directories of QV_BENCH_PER_DIR (1000);
# QV_BENCH_WORKERS (4) transfer workers and QV_BENCH_ROWSIZE (4096) files
# per sender run. QV_BENCH_DIR holds the data (a new directory in /tmp,
# removed at the end).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
. scripts/loopback_hosts.sh
. bench/compare_lib.sh

nfiles=${QV_BENCH_FILES:-100000}
per_dir=${QV_BENCH_PER_DIR:-1000}
workers=${QV_BENCH_WORKERS:-4}
rowsize=${QV_BENCH_ROWSIZE:-4096}

say "installing what is missing and building (release) in build-release/"
lb_build_release
scripts/setup.sh bench

work=${QV_BENCH_DIR:-$(mktemp -d /tmp/qvbench.XXXXXX)}
mkdir -p "$work"
work=$(cd "$work" && pwd -P)
src="$work/source"
store="$work/replica"
rcv="$work/receiver"
snd="$work/sender"
receiver_pid=""
rsync_pid=""
cleanup() {
  lb_stop_engine "$snd"
  lb_stop_group "$receiver_pid"
  lb_stop_group "$rsync_pid"
  [ -n "${QV_BENCH_DIR:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say "making $nfiles small files in $src"
mkdir -p "$src" "$store"
python3 - "$src" "$nfiles" "$per_dir" <<'EOF'
import os, sys
src, n, per = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
words = "the quick brown fox jumps over the lazy dog while engines journal rows".split()
for i in range(n):
    d = os.path.join(src, "dir%04d" % (i // per))
    if i % per == 0:
        os.makedirs(d, exist_ok=True)
    lines = 1 + i % 40
    with open(os.path.join(d, "note%06d.txt" % i), "w") as f:
        for k in range(lines):
            f.write("%d %s\n" % (k, " ".join(words[(i + k + j) % len(words)] for j in range(8))))
EOF
bytes=$(du -sb "$src" | cut -f1)

shared=bench-shared
link_config() {
  printf "<config><link name='bench'><sender hname='localhost'/>"
  printf "<receiver hname='127.0.0.1' storepath='%s' strip='%s' password='bench-link' workers='%s' rowsize='%s' %s/>" \
    "$store" "$src" "$workers" "$rowsize" "$1"
  printf "</link></config>\n"
}
lb_make_host "$rcv" "$shared" "$(link_config "")"
lb_start_receiver "$rcv" || fail "qv_receiver did not start"
receiver_pid=$LB_PID
lb_make_host "$snd" "$shared" "$(link_config "port='$LB_PORT'")"
lb_start_engine "$snd" || fail "qvdist did not start"

say "queuing the tree with qvq; progress every 2 s"
t0=$(lb_now)
lb_queue_and_wait "$snd" bench "$src" 2 || fail "qvq was refused; see $snd/qvq.out"
t1=$(lb_now)
qv_secs=$(lb_elapsed "$t0" "$t1")
say "checking the replica"
got=$(find "$store" -type f | wc -l)
[ "$got" -eq "$nfiles" ] || fail "the replica holds $got files, not $nfiles"
diff -r -q "$src" "$store" >/dev/null || fail "the replica differs from the source"

rs_secs="-"
if command -v rsync >/dev/null; then
  say "the same tree to an rsync daemon on loopback (rsync -a)"
  rdest="$work/rsync-dest"
  cmp_start_rsyncd "$rdest"
  t0=$(lb_now)
  rsync_to "$src" .
  t1=$(lb_now)
  rs_secs=$(lb_elapsed "$t0" "$t1")
  diff -r -q "$src" "$rdest" >/dev/null || fail "the rsync replica differs from the source"
else
  say "rsync is not installed: no comparison"
fi

rate() { awk -v n="$nfiles" -v s="$1" 'BEGIN {if (s + 0 > 0) printf "%.0f", n / s; else print "-"}'; }
echo
printf '  %-28s %10s %12s\n' "$nfiles files, $bytes bytes" seconds "files/s"
printf '  %-28s %10s %12s\n' "engine (qvq -> qvdist -> qv_sender -> qv_receiver)" "$qv_secs" "$(rate "$qv_secs")"
printf '  %-28s %10s %12s\n' "rsync daemon" "$rs_secs" "$(rate "$rs_secs")"
