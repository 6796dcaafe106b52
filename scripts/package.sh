#!/usr/bin/env bash
# Makes every package into build/packages: parsum64_<version>_amd64.deb,
# parsum32_<version>_i386.deb and parsum-<version>-windows.zip. Each needs
# only its own tools: a package whose tools are missing is left out with a
# line naming them, the others are made, and the status is then 1.
set -euo pipefail
cd "$(dirname "$0")/.."

# The first tool a package needs that is missing, with the Debian packages
# that bring it; nothing when all are there.
missing_for() {
  case $1 in
    deb)
      # Without dpkg-shlibdeps CPack would write a package with no dependencies.
      command -v dpkg-shlibdeps >/dev/null || { echo "dpkg-shlibdeps (apt-get install dpkg-dev)"; return; }
      ;;
    deb-x86)
      command -v dpkg-shlibdeps >/dev/null || { echo "dpkg-shlibdeps (apt-get install dpkg-dev)"; return; }
      echo 'int main() {}' | g++ -m32 -x c++ - -o /dev/null 2>/dev/null ||
        { echo "a 32-bit g++ (apt-get install g++-multilib)"; return; }
      ;;
    windows)
      local tool
      for tool in x86_64-w64-mingw32-g++-posix i686-w64-mingw32-g++-posix; do
        command -v "$tool" >/dev/null ||
          { echo "$tool (apt-get install g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix)"; return; }
      done
      # mandoc renders the manual page for the zip.
      command -v mandoc >/dev/null || { echo "mandoc (apt-get install mandoc)"; return; }
      ;;
  esac
}

# build/packages holds this run's packages and nothing else.
rm -rf build/packages

left_out=0
for package in deb deb-x86 windows; do
  missing=$(missing_for "$package")
  if [[ -n $missing ]]; then
    echo "package: $package left out: $missing not found" >&2
    left_out=1
    continue
  fi
  if [[ $package == windows ]]; then
    # The Windows workflows build the programs the zip holds.
    for workflow in windows-x64 windows-x86; do
      echo "=== $workflow ==="
      cmake --workflow --preset "$workflow"
    done
    cmake -DSOURCE_DIR="$PWD" -DX64_BUILD=build/windows-x64 -DX86_BUILD=build/windows-x86 \
      -DOUTPUT_DIR=build/packages -P packaging/windows_zip.cmake
  else
    # Each package's workflow builds its program alone, which is all it holds,
    # and packs it.
    echo "=== $package ==="
    cmake --workflow --preset "$package"
  fi
done
# CPack's staging trees are no package.
rm -rf build/packages/_CPack_Packages
exit "$left_out"
