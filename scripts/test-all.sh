#!/usr/bin/env bash
# Installs what the tests need (as root, through apt-get), builds every
# deliverable and runs every test suite. Exits non-zero if anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake g++ g++-multilib googletest faketime
  clang libomp-dev libclang-rt-14-dev clang-format clang-tidy cppcheck
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine wine64 wine32:i386 python3-pytest
  dpkg-dev lintian mandoc groff-base man-db file libgomp1:i386
  qemu-user binutils-aarch64-linux-gnu)

need_i386=0
dpkg --print-foreign-architectures | grep -qx i386 || need_i386=1
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]} || need_i386)); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "test-all: missing packages: ${missing[*]}" >&2
    ((need_i386)) && echo "test-all: wine32 needs the i386 architecture: sudo dpkg --add-architecture i386" >&2
    echo "test-all: install them with: sudo apt-get update && sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
  ((need_i386)) && dpkg --add-architecture i386
  echo "test-all: installing ${missing[*]}"
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
fi

# Debian's cross compiler for 64-bit ARM conflicts with g++-multilib, so it is
# unpacked into build/toolchains rather than installed.
scripts/unpack-arm64-toolchain.sh

jobs=$(nproc)
ran=()
build() {
  local preset=$1
  shift
  echo "=== $preset ==="
  cmake --preset "$preset" -DPARSUM_WERROR=ON
  cmake --build --preset "$preset" --parallel "$jobs" "$@"
}
suite() {
  build "$@"
  ctest --preset "$1" --parallel "$jobs"
  ran+=("$1")
}

# parsum64 and parsum32 with GCC (their build presets make the program alone,
# for the README's run command; the suites need everything); parsum64 with
# Clang and LLVM's OpenMP runtime; both programs under AddressSanitizer and
# UndefinedBehaviorSanitizer; the kernel's tests under ThreadSanitizer.
suite release --target all
suite release-x86 --target all
# parsum64 for 64-bit ARM, cross-built, its tests under qemu-user.
suite linux-arm64 --target all
for preset in clang-release sanitize sanitize-x86 clang-tsan; do
  suite "$preset"
done

# parsum64.exe and parsum32.exe, cross-compiled with warnings as errors, then
# tested under Wine (whose suite rebuilds them first if the sources changed).
build windows-x64
build windows-x86
suite wine

# The benchmark harness: its statistics, reports and comparisons, and one
# round of a real run (Debian's pytest, for Debian's python3).
echo "=== harness ==="
/usr/bin/python3 -m pytest -q tests/harness
ran+=(harness)

# The reader of the block sums' inner loops, on disassemblies that show each
# fault it catches (the ObjectCode tests of every x86 build above use it).
echo "=== object-code ==="
/usr/bin/python3 -m pytest -q tests/object_code
ran+=(object-code)

# The packages: made by scripts/package.sh, then installed into staging
# trees, unpacked, checked by lintian, installed with apt and removed again.
echo "=== packages ==="
/usr/bin/python3 -m pytest -q tests/packaging
ran+=(packages)

echo "=== static-analysis ==="
scripts/check-static.sh
ran+=(static-analysis)

echo "test-all: every suite passed: ${ran[*]}"
