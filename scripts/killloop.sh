#!/usr/bin/env bash
# Kills the receiver's connection child with SIGKILL at random moments of
# a whole copy and of a delta update of a large text-like file, through
# the real qv_receiver and qv_sender on 127.0.0.1. After each kill the
# replica must hold either its old content or the new one, never a mix,
# and nothing may be left beside it: temporary files left are counted,
# listed and removed.
#   scripts/killloop.sh [rounds]    (default 10)
# QV_BUILD_DIR names the build tree (default build-asan), KILLLOOP_MB the
# file size (default 64). Exits 1 when any round found a mix or a
# leftover temporary file (on a file system with unnamed temporary files).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-10}
build=$(cd "${QV_BUILD_DIR:-$top/build-asan}" && pwd)
mb=${KILLLOOP_MB:-64}
bin=$build/bin
for p in qv_receiver qv_sender; do
    [ -x "$bin/$p" ] || { echo "killloop: $bin/$p not built" >&2; exit 2; }
done

work=$(mktemp -d /tmp/qvkillloop.XXXXXX)
receivers=()
cleanup() {
    local pid
    for pid in "${receivers[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
    for pid in "${receivers[@]}"; do wait "$pid" 2>/dev/null || true; done
    [ -n "${KILLLOOP_KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# One host: base directory, password file and a link onto its store.
site() {
    local base=$1 attrs=$2
    mkdir -p "$base/etc" "$base/store" "$base/src"
    printf '*:killloop-shared\n' >"$base/etc/qvpasswd"
    chmod 600 "$base/etc/qvpasswd"
    printf "<config><link name='L1'><sender hname='localhost'/><receiver hname='127.0.0.1' storepath='%s' password='link-pw' strip='%s' %s/></link></config>\n" \
        "$base/store" "$base/src" "$attrs" >"$base/etc/qvdist.cfg"
}

# Starts a receiver on a free port for a site; sets $port and $rpid.
start_receiver() {
    local base=$1
    port=$(free_port)
    QV_BASE_DIR=$base QV_BIN_DIR=$bin QV_DISTRIBUTION_PORT=$port "$bin/qv_receiver" >"$base/receiver.out" 2>&1 &
    rpid=$!
    receivers+=("$rpid")
    for _ in $(seq 600); do
        grep -q "listening on port $port" "$base/logs/qv_receiver.log" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "killloop: receiver on $base did not start" >&2
    exit 2
}

# Text-like data: numbered lines of words, $mb MiB.
awk -v n=$((mb * 1024 * 1024 / 64)) 'BEGIN {
    split("alpha delta replica window segment journal tree batch", w, " ");
    for (i = 0; i < n; i++) printf "%08d %-7s %-7s %-7s %-7s %-7s %-7s\n", i, w[i%8+1], w[(i*3)%8+1], w[(i*5)%8+1], w[(i*7)%8+1], w[(i+3)%8+1], w[(i/8)%8+1];
}' >"$work/old"
# The whole copy's new content differs everywhere; the delta's in a few
# places of every window.
tr 'a-y' 'b-z' <"$work/old" >"$work/new-copy"
cp "$work/old" "$work/new-delta"
for off in $(seq 5 16 $((mb - 1))); do
    printf 'changed in place by the kill loop, round trip %d\n' "$off" |
        dd of="$work/new-delta" bs=1 seek=$((off * 1024 * 1024)) conv=notrunc status=none
done
sum_old=$(md5sum <"$work/old" | cut -d' ' -f1)

site "$work/copy" "alwayscopy='1'"
site "$work/delta" ""
start_receiver "$work/copy"
port_copy=$port
start_receiver "$work/delta"
port_delta=$port

# One transfer of the new content over the old replica, the child killed
# after $2 seconds (none: not killed). Prints old, new or MIX and the
# number of temporary files left; removes them.
round() {
    local mode=$1 delay=$2 base=$work/$1 p
    [ "$mode" = copy ] && p=$port_copy || p=$port_delta
    local sum_new
    sum_new=$(md5sum <"$work/new-$mode" | cut -d' ' -f1)
    cp "$work/old" "$base/store/big"
    touch -d '2000-01-01' "$base/store/big"
    cp "$work/new-$mode" "$base/src/big"
    printf '%s\n' "$base/src/big" >"$base/list"
    QV_BASE_DIR=$base QV_BIN_DIR=$bin "$bin/qv_sender" -t -l L1 -r 127.0.0.1 -p "$p" -i "$base/list" \
        -s "$base/status" >"$base/sender.out" 2>&1 &
    local spid=$! child=""
    if [ "$delay" != none ]; then
        sleep "$delay"
        child=$(ps -o pid= --ppid "${receivers[$([ "$mode" = copy ] && echo 0 || echo 1)]}" | head -1 | tr -d ' ' || true)
        [ -n "$child" ] && kill -9 "$child" 2>/dev/null || true
    fi
    wait "$spid" || true
    # The child's hand-off thread reaps it; wait until it is gone.
    [ -n "$child" ] && for _ in $(seq 100); do kill -0 "$child" 2>/dev/null || break; sleep 0.1; done
    local got verdict temps
    got=$(md5sum <"$base/store/big" | cut -d' ' -f1)
    if [ "$got" = "$sum_old" ]; then verdict=old
    elif [ "$got" = "$sum_new" ]; then verdict=new
    else
        verdict=MIX
        cp "$base/store/big" "$work/mix-$mode-$RANDOM"
        KILLLOOP_KEEP=1
    fi
    temps=$(find "$base/store" -mindepth 1 ! -name big | wc -l)
    find "$base/store" -mindepth 1 ! -name big -printf "killloop: $mode left %P (%s bytes)\n" >&2
    find "$base/store" -mindepth 1 ! -name big -delete
    echo "$verdict $temps ${child:-none}"
}

# A transfer without a kill sets the span the kills are spread over.
mixes=0 leftovers=0
for mode in copy delta; do
    t0=$(date +%s.%N)
    read -r verdict temps _ < <(round "$mode" none)
    t1=$(date +%s.%N)
    span=$(echo "$t1 - $t0" | bc)
    if [ "$verdict" != new ] || [ "$temps" != 0 ]; then
        echo "killloop: $mode without a kill gave '$verdict' and $temps temporary files" >&2
        exit 1
    fi
    declare -A tally=([old]=0 [new]=0 [MIX]=0)
    total_temps=0 killed=0
    for r in $(seq "$rounds"); do
        delay=$(awk -v s="$span" -v r="$RANDOM" 'BEGIN { printf "%.3f", s * r / 32767 }')
        read -r verdict temps child < <(round "$mode" "$delay")
        tally[$verdict]=$((tally[$verdict] + 1))
        total_temps=$((total_temps + temps))
        [ "$child" != none ] && killed=$((killed + 1))
        [ -n "${KILLLOOP_VERBOSE:-}" ] && echo "  $mode round $r: kill at ${delay}s -> $verdict, $temps temporary"
    done
    printf '%-5s %3d rounds over %.1fs: %d kills, old %d, new %d, mix %d, temporary files left %d\n' \
        "$mode" "$rounds" "$span" "$killed" "${tally[old]}" "${tally[new]}" "${tally[MIX]}" "$total_temps"
    mixes=$((mixes + tally[MIX]))
    leftovers=$((leftovers + total_temps))
    unset tally
done
# The receiver writes unnamed temporary files, which a kill takes with it,
# where the file system has them; elsewhere its named ones can be left,
# and are reported only.
if ! python3 -c 'import os, sys; os.close(os.open(sys.argv[1], os.O_TMPFILE | os.O_RDWR, 0o600))' \
    "$work/copy/store" 2>/dev/null; then
    echo "killloop: the file system of $work has no unnamed temporary files; leftovers are not counted as failures"
    leftovers=0
fi
[ "$mixes" -eq 0 ] && [ "$leftovers" -eq 0 ]
