#!/usr/bin/env bash
# Format, clang-tidy and cppcheck over our own sources; any finding fails.
# clang-tidy reads the compile commands of the Clang build (build/clang-release)
# and, for the Wine tests, of the wine build (build/wine).
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t sources < <(git ls-files '*.cpp' '*.hpp')
# The SVE files build for 64-bit ARM alone, which the x86 compile commands
# cannot describe; format and cppcheck still read them.
mapfile -t units < <(git ls-files 'benchmark/*.cpp' 'platform/*.cpp' 'team_bound/*.cpp' 'harness/*.cpp' 'tests/*.cpp' |
  grep -v -e '_windows\.cpp$' -e '_sve\.cpp$' -e '^tests/wine/')
mapfile -t wine_units < <(git ls-files 'tests/wine/*.cpp')

echo "check-static: clang-format"
clang-format --dry-run -Werror "${sources[@]}"

echo "check-static: clang-tidy"
# The compile commands come from configuring the presets, which builds nothing.
for preset in clang-release wine; do
  cmake --preset "$preset" >/dev/null
done
# clang-tidy's count of the warnings it filtered out is noise; anything else
# it says on standard error is kept.
quiet_tidy() {
  local db=$1
  shift
  printf '%s\n' "$@" | xargs -P "$(nproc)" -n 1 clang-tidy -p "$db" --quiet \
    2> >(grep -v -E '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' >&2)
}
quiet_tidy build/clang-release "${units[@]}"
quiet_tidy build/wine "${wine_units[@]}"

echo "check-static: cppcheck"
cppcheck --quiet --error-exitcode=1 --std=c++20 --language=c++ \
  --enable=warning,performance,portability --inline-suppr \
  --suppress=missingIncludeSystem --library=googletest \
  -I benchmark -I platform/cpu -I platform/openmp -I platform/system -I team_bound -I tests -I tests/support \
  -I tests/e2e -I tests/team_bound -I tests/wine \
  -D__x86_64__ -DPARSUM_PROGRAM_PATH='""' -DFAKE_REALTIME_PATH='""' -DFAKETIME_COMMAND='""' -DPARSUM_IS_32BIT=0 \
  benchmark platform/cpu platform/openmp platform/system/system_time_posix.cpp platform/system/standard_streams_posix.cpp \
  team_bound/team_search.cpp team_bound/team_limits.cpp team_bound/team_bound_posix.cpp \
  harness tests
echo "check-static: clean"
