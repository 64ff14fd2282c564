#!/usr/bin/env bash
# The test command: install what is missing, then build and test the suite
# the way CI does. Each step is a section of its own below; a new step goes
# in as one more section. Every build treats warnings as errors.
#
#   format   every C++ file checked against .clang-format
#   tsan     the tests that run threads, built with ThreadSanitizer
#            (build-tsan/, label "threads")
#   release  the release build with the benchmarks, built only
#            (build-release/)
#   asan     every test, built with AddressSanitizer and
#            UndefinedBehaviorSanitizer (Debug, build-asan/)
#   fuzz     every fuzz target briefly from its corpus (clang, build-fuzz/)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc)

# step TEXT: marks the start of a step, with the seconds run so far.
step() { printf '\n=== test.sh: %s (at %ds)\n' "$*" "$SECONDS"; }

# configure DIR ARGS...: configure the build tree DIR with warnings as errors.
configure() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DQV_WERROR=ON "$@" >/dev/null
}

step "setup"
scripts/setup.sh

# --- format: every C++ file as .clang-format has it (clang-format -i fixes it).
step "format: check"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror

# --- tsan: the threaded tests under ThreadSanitizer. Every process, the test
# programs and the programs they start, writes its reports into
# build-tsan/tsan-reports/, which must stay empty.
step "tsan: build"
configure build-tsan -DQV_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-tsan -j "$jobs"

step "tsan: threaded tests"
(
  cd build-tsan
  rm -rf tsan-reports
  mkdir tsan-reports
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 log_path=$PWD/tsan-reports/report"
  status=0
  ctest -L threads --output-on-failure -j "$jobs" --timeout 600 || status=$?
  if compgen -G 'tsan-reports/report.*' >/dev/null; then
    cat tsan-reports/report.*
    echo "test.sh: ThreadSanitizer reported the above" >&2
    status=1
  fi
  exit "$status"
)

# --- release: the release build with the benchmarks, so that they keep
# building. Only built: a benchmark run takes long and wants a quiet machine.
step "release: build with the benchmarks"
configure build-release -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_BENCH=ON -DQV_BUILD_TESTS=OFF
cmake --build build-release -j "$jobs"

# --- asan: every test under AddressSanitizer and UndefinedBehaviorSanitizer.
step "asan: build"
configure build-asan -DQV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
cmake --build build-asan -j "$jobs"

step "asan: tests"
(
  cd build-asan
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  ctest --output-on-failure -j "$jobs" --timeout 600
)

# --- fuzz: every target of tests/fuzz briefly from its corpus, built with
# clang in build-fuzz/ (scripts/fuzz.sh runs them longer by hand).
step "fuzz: build and run each target for 10 seconds"
FUZZ_JOBS=2 scripts/fuzz.sh 10
