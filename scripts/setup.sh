#!/usr/bin/env bash
# Installs what a fresh Debian machine needs to build and test the suite.
# Does nothing when every package is already present.
#
#   scripts/setup.sh          what the build and the tests need (qvweb's
#                             HTTP, JSON and chart libraries; chromium and
#                             promtool, from prometheus, for its tests)
#   scripts/setup.sh bench    that, and the reference tools the benchmark
#                             scripts compare against (rsync) and the real
#                             tree they replicate (the Linux source)
set -euo pipefail

packages=(
  g++ cmake make pkg-config clang-format
  libexpat1-dev libssl-dev libsqlite3-dev zlib1g-dev libdeflate-dev libxml2-dev libacl1-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  btrfs-progs sqlite3 acl attr rsync scdoc
  libcpp-httplib-dev nlohmann-json3-dev libjs-chart.js
  chromium prometheus
)
case "${1:-}" in
  "") ;;
  bench) packages+=(rsync linux-source-6.1) ;;
  *)
    echo "usage: scripts/setup.sh [bench]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
