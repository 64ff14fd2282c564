#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz with clang and libFuzzer in
# build-fuzz/ and runs each for the given seconds (default 60) from its
# seed corpus. New inputs go to build-fuzz/corpus/<target>/; a crash, leak
# or time-out leaves its input in build-fuzz/findings/<target>/ and makes
# the script fail. So does a single allocation above 100 MiB: inputs are at
# most 64 KiB, and no honest 64 KiB makes a parser take that much.
# FUZZ_JOBS targets run side by side (default 1).
#   scripts/fuzz.sh [seconds] [target...]
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
seconds=${1:-60}
shift || true
jobs=${FUZZ_JOBS:-1}
build=build-fuzz

CC=clang CXX=clang++ cmake -S . -B "$build" -DQV_FUZZ=ON -DQV_WERROR=ON -DQV_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null ||
    exit 1
cmake --build "$build" --target qv_fuzz_all -j "${FUZZ_BUILD_JOBS:-4}" >"$build/build.log" 2>&1 || {
    tail -40 "$build/build.log"
    exit 1
}

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
    for f in tests/fuzz/*_fuzz.cpp; do
        n=$(basename "$f" .cpp)
        targets+=("${n%_fuzz}")
    done
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:symbolize=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# One target: its corpus is the seeds plus what earlier runs found. Runs
# in the build tree, the only place besides its own temporary directory
# where a target that writes files may write.
run_one() {
    local t=$1
    local work="corpus/$t" out="findings/$t" log="logs/$t.log"
    cd "$top/$build"
    mkdir -p "$work" "$out" logs
    "./fuzz/${t}_fuzz" "$work" "$top/tests/fuzz/corpus/$t" -max_total_time="$seconds" -max_len=65536 \
        -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=100 -artifact_prefix="$out/" -print_final_stats=1 >"$log" 2>&1
    local rc=$?
    local execs cov
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
    if [ $rc -eq 0 ]; then
        printf '%-16s ok        %ss  %s runs  %s\n' "$t" "$seconds" "${execs:-?}" "${cov:-cov: ?}"
    else
        printf '%-16s FINDING   see %s and %s\n' "$t" "$build/$log" "$build/$out"
        grep -m3 -E 'ERROR: |runtime error|SUMMARY' "$log" | sed 's/^/    /'
    fi
    return $rc
}

failed=0
running=0
pids=()
for t in "${targets[@]}"; do
    run_one "$t" &
    pids+=($!)
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        wait -n || failed=1
        running=$((running - 1))
    fi
done
while [ "$running" -gt 0 ]; do
    wait -n || failed=1
    running=$((running - 1))
done
exit $failed
