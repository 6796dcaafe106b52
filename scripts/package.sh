#!/usr/bin/env bash
# Makes every package into build/packages: parsum64_<version>_amd64.deb,
# parsum32_<version>_i386.deb and parsum-<version>-windows.zip.
# (mandoc renders the manual page for the zip.)
set -euo pipefail
cd "$(dirname "$0")/.."

# Without dpkg-shlibdeps CPack would write a package with no dependencies.
for tool in dpkg-shlibdeps mandoc x86_64-w64-mingw32-g++-posix i686-w64-mingw32-g++-posix; do
  if ! command -v "$tool" >/dev/null; then
    echo "package: $tool not found (apt-get install dpkg-dev mandoc g++-multilib g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix)" >&2
    exit 1
  fi
done

# build/packages holds this run's packages and nothing else.
rm -rf build/packages

# Each package's workflow builds its program alone, which is all it holds,
# and packs it; the Windows workflows build the programs the zip holds.
for workflow in deb deb-x86 windows-x64 windows-x86; do
  echo "=== $workflow ==="
  cmake --workflow --preset "$workflow"
done
# CPack's staging trees are no package.
rm -rf build/packages/_CPack_Packages
cmake -DSOURCE_DIR="$PWD" -DX64_BUILD=build/windows-x64 -DX86_BUILD=build/windows-x86 \
  -DOUTPUT_DIR=build/packages -P packaging/windows_zip.cmake
