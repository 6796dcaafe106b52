#!/usr/bin/env bash
# Installs what the tests need (as root, through apt-get), builds every
# deliverable and runs every test suite. Exits non-zero if anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake g++ g++-multilib googletest faketime
  clang libomp-dev libclang-rt-14-dev clang-format clang-tidy cppcheck)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "test-all: missing packages: ${missing[*]}" >&2
    echo "test-all: install them with: sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
  echo "test-all: installing ${missing[*]}"
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
fi

jobs=$(nproc)
# parsum64 and parsum32 with GCC; parsum64 with Clang and LLVM's OpenMP
# runtime; both programs under AddressSanitizer and UndefinedBehaviorSanitizer;
# the kernel's tests under ThreadSanitizer.
suites=(release release-x86 clang-release sanitize sanitize-x86 clang-tsan)
for preset in "${suites[@]}"; do
  echo "=== $preset ==="
  cmake --preset "$preset" -DPARSUM_WERROR=ON
  cmake --build --preset "$preset" --parallel "$jobs"
  ctest --preset "$preset" --parallel "$jobs"
done

echo "=== static analysis ==="
scripts/check-static.sh

echo "test-all: every suite passed: ${suites[*]} static-analysis"
