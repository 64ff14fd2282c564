#!/usr/bin/env bash
# The test command: install what is missing, then build and test the suite
# the way CI does. Each step is a section of its own below; a new step goes
# in as one more section. Every build treats warnings as errors.
#
#   asan     every test, built with AddressSanitizer and
#            UndefinedBehaviorSanitizer (Debug, build-asan/)
#   fuzz     every fuzz target briefly from its corpus (clang, build-fuzz/)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc)

step() { printf '\n=== test.sh: %s\n' "$*"; }

# configure DIR ARGS...: configure the build tree DIR with warnings as errors.
configure() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -DQV_WERROR=ON "$@" >/dev/null
}

step "setup"
scripts/setup.sh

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
