#!/usr/bin/env bash
# Kills the engine (qvdist) or the sender it runs with SIGKILL at random
# moments of a multi-thousand-file job, through the real programs on
# 127.0.0.1: qvq queues a tree of text files, the engine sends it to a
# qv_receiver; each round then changes a third of the files, queues the
# tree again and kills one of them at a random moment of that job (spread
# over the time the first job took); a killed engine is started again on
# the journal it left. Once the rounds are over the engine drains
# and stops, and then:
#   - every file of the tree is in the receiver's store, byte for byte, and
#     nothing else is;
#   - no row is left in the journal (none stuck in transit), and no file is
#     told twice as sent for one job in the history;
#   - nothing of the engine's is left in its tmp/ (list and status files
#     of runs that a kill cut short).
#   scripts/engine_killloop.sh [rounds]    (default 10)
# QV_BUILD_DIR names the build tree (default build-asan), KILLLOOP_FILES
# the number of files (default 3000), KILLLOOP_VERBOSE=1 tells each round,
# KILLLOOP_KEEP=1 keeps the work directory. Exits 1 when a check fails.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-10}
build=$(cd "${QV_BUILD_DIR:-$top/build-asan}" && pwd)
files=${KILLLOOP_FILES:-3000}
bin=$build/bin
for p in qvdist qv_receiver qv_sender qvq qvexit; do
    [ -x "$bin/$p" ] || { echo "engine_killloop: $bin/$p not built" >&2; exit 2; }
done

work=$(mktemp -d /tmp/qvenginekill.XXXXXX)
rpid="" epid=""
cleanup() {
    local pid
    for pid in $epid $rpid; do kill -9 "$pid" 2>/dev/null || true; done
    for pid in $epid $rpid; do wait "$pid" 2>/dev/null || true; done
    [ -n "${KILLLOOP_KEEP:-}" ] && echo "engine_killloop: kept $work" || rm -rf "$work"
}
trap cleanup EXIT
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
say() { [ -z "${KILLLOOP_VERBOSE:-}" ] || echo "  $*"; }

# Waits up to $2 tenths of a second for the text $3 in the file $1 after
# its first $4 bytes.
wait_for() {
    local file=$1 tenths=$2 text=$3 from=${4:-0}
    for _ in $(seq "$tenths"); do
        tail -c +"$((from + 1))" "$file" 2>/dev/null | grep -qF -- "$text" && return 0
        sleep 0.1
    done
    return 1
}

src=$work/src store=$work/store ebase=$work/engine rbase=$work/receiver
mkdir -p "$src" "$store" "$ebase/etc" "$rbase/etc"
for base in "$ebase" "$rbase"; do
    printf '*:killloop-shared\n' >"$base/etc/qvpasswd"
    chmod 600 "$base/etc/qvpasswd"
done
# Text files of a few KiB in 40 directories.
python3 - "$src" "$files" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
words = "alpha delta replica window segment journal tree batch engine sender".split()
for i in range(n):
    d = os.path.join(root, "d%02d" % (i % 40))
    os.makedirs(d, exist_ok=True)
    lines = 20 + (i * 37) % 150
    with open(os.path.join(d, "file %05d.txt" % i), "w") as f:
        for k in range(lines):
            f.write("%05d %03d %s %s %s\n" % (i, k, words[(i + k) % 10], words[(i * k) % 10], words[k % 10]))
PY

rport=$(free_port)
link() {
    printf "<config><link name='L1'><sender hname='localhost'/><receiver hname='127.0.0.1' storepath='%s' password='link-pw' strip='%s' delete='1' rowsize='25' %s/></link></config>\n" \
        "$store" "$src" "$1"
}
link "" >"$rbase/etc/qvdist.cfg"
link "port='$rport'" >"$ebase/etc/qvdist.cfg"

QV_BASE_DIR=$rbase QV_BIN_DIR=$bin QV_DISTRIBUTION_PORT=$rport "$bin/qv_receiver" >"$rbase/receiver.out" 2>&1 &
rpid=$!
wait_for "$rbase/logs/qv_receiver.log" 600 "listening on port $rport" ||
    { echo "engine_killloop: the receiver did not start" >&2; exit 2; }

eport=""
start_engine() {
    eport=$(free_port)
    local from
    from=$(stat -c %s "$ebase/logs/qvdist.log" 2>/dev/null || echo 0)
    QV_BASE_DIR=$ebase QV_BIN_DIR=$bin QV_COLLECTOR_PORT=$eport "$bin/qvdist" >>"$ebase/engine.out" 2>&1 &
    epid=$!
    wait_for "$ebase/logs/qvdist.log" 900 "waiting for requests on port $eport" "$from" ||
        { echo "engine_killloop: the engine did not start" >&2; tail -20 "$ebase/logs/qvdist.log" >&2; exit 2; }
}
tool() {
    local name=$1
    shift
    QV_BASE_DIR=$ebase QV_BIN_DIR=$bin "$bin/$name" -p "$eport" "$@"
}
journal=$ebase/data/L1_db
sql() { python3 -c 'import sqlite3, sys; print(sqlite3.connect(sys.argv[1], timeout=30).execute(sys.argv[2]).fetchone()[0])' "$journal" "$1"; }
arrived() { find "$store" -type f | wc -l; }

drain() {
    for _ in $(seq 3000); do
        [ "$(sql 'select count(*) from "qv_L1_127.0.0.1"')" = 0 ] && return 0
        sleep 0.2
    done
    return 1
}
queue() {
    tool qvq -l L1 -n "$src" >"$work/qvq.out" 2>&1 ||
        { echo "engine_killloop: qvq failed" >&2; cat "$work/qvq.out" >&2; exit 1; }
}

# A first job without a kill sets the span the kills are spread over.
start_engine
t0=$(date +%s.%N)
queue
drain || { echo "engine_killloop: the first job did not drain" >&2; exit 1; }
span=$(echo "$(date +%s.%N) - $t0" | bc)
say "first job: $files files in ${span}s"

# Each round changes a third of the files, queues the tree again and, at a
# random moment of that job, kills the engine or one of its senders,
# whichever is drawn; a killed engine starts again on its journal.
engine_kills=0 sender_kills=0
for r in $(seq "$rounds"); do
    python3 - "$src" "$r" <<'PY'
import os, sys, random
root, r = sys.argv[1], int(sys.argv[2])
rnd = random.Random(r)
for d in sorted(os.listdir(root)):
    for name in sorted(os.listdir(os.path.join(root, d))):
        if rnd.random() < 0.33:
            with open(os.path.join(root, d, name), "a") as f:
                f.write("changed in round %d of the engine kill loop\n" % r)
PY
    queue
    sleep "$(awk -v s="$span" -v r="$RANDOM" 'BEGIN { printf "%.2f", s * r / 32767 }')"
    if [ $((RANDOM % 2)) -eq 0 ]; then
        kill -9 "$epid" 2>/dev/null || true
        wait "$epid" 2>/dev/null || true
        engine_kills=$((engine_kills + 1))
        say "round $r: engine killed, $(sql 'select count(*) from "qv_L1_127.0.0.1"') rows left"
        start_engine
    else
        spid=$(pgrep -P "$epid" -x qv_sender | head -1 || true)
        if [ -n "$spid" ]; then
            kill -9 "$spid" 2>/dev/null || true
            sender_kills=$((sender_kills + 1))
            say "round $r: sender $spid killed, $(sql 'select count(*) from "qv_L1_127.0.0.1"') rows left"
        else
            say "round $r: no sender running"
        fi
    fi
done

drain || true
left=$(sql 'select count(*) from "qv_L1_127.0.0.1"')
transit=$(sql 'select count(*) from "qv_L1_127.0.0.1" where status > 0')
given_up=$(sql 'select count(*) from "gaveup_qv_L1_127.0.0.1"')
tool qvexit >/dev/null 2>&1 || true
wait "$epid" 2>/dev/null || true
epid=""

failed=0
if ! diff -r "$src" "$store" >"$work/diff.out" 2>&1; then
    echo "engine_killloop: the replica differs from the source ($(wc -l <"$work/diff.out") lines of diff -r):" >&2
    head -20 "$work/diff.out" >&2
    failed=1
fi
if [ "$left" != 0 ] || [ "$given_up" != 0 ]; then
    echo "engine_killloop: rows left in the journal: $left ($transit in transit), given up: $given_up" >&2
    failed=1
fi
history=$ebase/logs/history_L1_localhost_to_127.0.0.1.log
twice=$(awk -F'|' 'NR > 1 && $7 + 0 == 0 { n[$3 "|" $11]++ } END { c = 0; for (p in n) if (n[p] > 1) c++; print c }' "$history")
told=$(awk -F'|' 'NR > 1 && $7 + 0 == 0' "$history" | wc -l)
if [ "$twice" != 0 ]; then
    echo "engine_killloop: $twice paths are told as sent more than once for one job in the history" >&2
    awk -F'|' 'NR > 1 && $7 + 0 == 0 { n[$3 "|" $11]++ } END { for (p in n) if (n[p] > 1) print "  " n[p] "x job " p }' "$history" | head >&2
    failed=1
fi
leftovers=$(find "$ebase/tmp" -mindepth 1 2>/dev/null | wc -l)
if [ "$leftovers" != 0 ]; then
    echo "engine_killloop: left in the engine's tmp/:" >&2
    find "$ebase/tmp" -mindepth 1 >&2
    failed=1
fi
printf 'engine kill loop: %d rounds, %d files: %d engine kills, %d sender kills; replica %s, rows left %s, given up %s, history lines of sent files %s (paths told twice in a job %s), tmp/ leftovers %s\n' \
    "$rounds" "$files" "$engine_kills" "$sender_kills" "$([ "$failed" = 0 ] && echo identical || echo CHECK)" \
    "$left" "$given_up" "$told" "$twice" "$leftovers"
[ "$failed" = 0 ] || KILLLOOP_KEEP=1
exit "$failed"
