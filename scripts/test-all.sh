#!/usr/bin/env bash
# The test command: installs what the tests need, then runs every suite in
# turn, static analysis first, and stops at the first that fails. Each CMake
# suite is a workflow preset of CMakePresets.json (configure, build, test).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-test-packages.sh

# Every build and every test run on all cores, unless the caller says otherwise.
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$(nproc)}

# suite name|command
suites=(
  # Format, clang-tidy and cppcheck: a slip fails in seconds, before any build.
  "static-analysis|scripts/check-static.sh"
  # parsum64 and parsum32 with GCC; parsum64 for 64-bit ARM under qemu-user;
  # parsum64 with Clang and LLVM's OpenMP runtime; both programs under
  # AddressSanitizer and UndefinedBehaviorSanitizer; the kernel's tests under
  # ThreadSanitizer; parsum64.exe and parsum32.exe under Wine.
  "release|cmake --workflow --preset release"
  "release-x86|cmake --workflow --preset release-x86"
  "linux-arm64|cmake --workflow --preset linux-arm64"
  "clang-release|cmake --workflow --preset clang-release"
  "sanitize|cmake --workflow --preset sanitize"
  "sanitize-x86|cmake --workflow --preset sanitize-x86"
  "clang-tsan|cmake --workflow --preset clang-tsan"
  "wine|cmake --workflow --preset wine"
  # The harness: its statistics, reports and comparisons, and one round of a
  # real run (Debian's pytest, for Debian's python3).
  "harness|/usr/bin/python3 -m pytest -q tests/harness"
  # The harness on a local Slurm cluster of four nodes, which the suite starts
  # in a temporary folder and stops whatever the outcome (skipped, with the
  # reason, where the machine cannot host it).
  "slurm|/usr/bin/python3 -m pytest -q -rs tests/slurm"
  # The readers of the block sums' inner loops and of the team bound's tail
  # call, on disassemblies that show each fault they catch (the suites above
  # run them on the real programs).
  "object-code|/usr/bin/python3 -m pytest -q tests/object_code"
  # The presets: a program built alone leaves no half-built suite's tree.
  "presets|/usr/bin/python3 -m pytest -q tests/presets"
  # The packages, made by scripts/package.sh, installed into staging trees,
  # unpacked, checked by lintian, installed with apt and removed again.
  "packages|/usr/bin/python3 -m pytest -q tests/packaging"
)

ran=()
for entry in "${suites[@]}"; do
  name=${entry%%|*}
  read -r -a command <<<"${entry#*|}"
  echo "=== $name ==="
  "${command[@]}"
  ran+=("$name")
done
echo "test-all: every suite passed: ${ran[*]}"
