#!/usr/bin/env bash
# Installs, as root through apt-get, the Debian packages the tests need that
# this machine lacks, and unpacks the 64-bit ARM cross compiler. Without
# root it names what is missing and how to install it, and fails.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake g++ g++-multilib googletest faketime
  clang libomp-dev libclang-rt-dev clang-format clang-tidy cppcheck
  g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix wine wine64 wine32:i386 python3-pytest
  dpkg-dev lintian mandoc groff-base man-db file libgomp1:i386 gnuplot-nox
  qemu-user binutils-aarch64-linux-gnu slurm-wlm munge)

need_i386=0
dpkg --print-foreign-architectures | grep -qx i386 || need_i386=1
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]} || need_i386)); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "install-test-packages: missing packages: ${missing[*]}" >&2
    ((need_i386)) && echo "install-test-packages: wine32 needs the i386 architecture: sudo dpkg --add-architecture i386" >&2
    echo "install-test-packages: install them with: sudo apt-get update && sudo apt-get install ${missing[*]}" >&2
    exit 1
  fi
  ((need_i386)) && dpkg --add-architecture i386
  echo "install-test-packages: installing ${missing[*]}"
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
fi

# Debian's cross compiler for 64-bit ARM conflicts with g++-multilib, so it is
# unpacked into build/toolchains rather than installed.
scripts/unpack-arm64-toolchain.sh
