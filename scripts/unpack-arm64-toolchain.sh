#!/usr/bin/env bash
# Unpacks Debian's cross compiler for 64-bit ARM (g++-12-aarch64-linux-gnu
# and the arm64 C, C++ and OpenMP libraries) into
# build/toolchains/aarch64-linux-gnu, for the linux-arm64 preset. Its
# assembler and linker are the installed binutils-aarch64-linux-gnu.
#
# Unpacked, not installed: Debian's gcc-multilib, which parsum32 needs,
# conflicts with every cross compiler. Nothing outside the tree is touched;
# apt-get download needs no root. Running it again with the tree in place
# does nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

root=build/toolchains/aarch64-linux-gnu
packages=(cpp-12-aarch64-linux-gnu gcc-12-aarch64-linux-gnu
  g++-12-aarch64-linux-gnu libgcc-12-dev-arm64-cross libstdc++-12-dev-arm64-cross
  libc6-arm64-cross libc6-dev-arm64-cross linux-libc-dev-arm64-cross libgcc-s1-arm64-cross
  libgomp1-arm64-cross libstdc++6-arm64-cross libatomic1-arm64-cross)

if [[ -x $root/usr/bin/aarch64-linux-gnu-g++-12 && -f $root/.complete ]]; then
  exit 0
fi
# A machine whose package lists were never fetched knows no package to download.
if ! apt-cache show g++-12-aarch64-linux-gnu >/dev/null 2>&1; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "unpack-arm64-toolchain: apt knows no g++-12-aarch64-linux-gnu: run sudo apt-get update" >&2
    exit 1
  fi
  apt-get update -q
fi
rm -rf "$root"
mkdir -p "$root/debs"
echo "unpack-arm64-toolchain: downloading ${packages[*]}"
# _apt, which apt-get runs the download as, must be able to write there.
chmod 777 "$root/debs"
(cd "$root/debs" && apt-get download -q "${packages[@]}")
for deb in "$root"/debs/*.deb; do
  dpkg-deb -x "$deb" "$root"
done
rm -rf "$root/debs"
# The C library's linker script names its parts by their installed paths;
# by name alone the linker finds them in this tree's library directory.
for script in $(grep -l "GNU ld script" "$root"/usr/aarch64-linux-gnu/lib/*.so); do
  sed -i 's|/usr/aarch64-linux-gnu/lib/||g' "$script"
done
# The compiler runs the assembler and linker from its own tree.
if [[ ! -x /usr/aarch64-linux-gnu/bin/as ]]; then
  echo "unpack-arm64-toolchain: no /usr/aarch64-linux-gnu/bin/as (apt-get install binutils-aarch64-linux-gnu)" >&2
  exit 1
fi
mkdir -p "$root/usr/aarch64-linux-gnu/bin"
ln -sf /usr/aarch64-linux-gnu/bin/* "$root/usr/aarch64-linux-gnu/bin/"
touch "$root/.complete"
echo "unpack-arm64-toolchain: $root/usr/bin/aarch64-linux-gnu-g++-12"
