#!/usr/bin/env bash
# Configures (once) and builds one preset. Output goes to stderr so that
# callers can keep stdout for the program's own output.
#   scripts/build.sh [preset] [targets...]
# Parallel jobs: QX_BUILD_JOBS, else CMAKE_BUILD_PARALLEL_LEVEL, else one per
# core (on a shared machine, set one of them).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
preset="${1:-release}"
shift || true
cd "$root"
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
if [[ ! -f "build/$preset/build.ninja" ]]; then
  cmake --preset "$preset" >&2
fi
jobs="${QX_BUILD_JOBS:-${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}}"
if [[ $# -gt 0 ]]; then
  cmake --build "build/$preset" -j "$jobs" --target "$@" >&2
else
  cmake --build "build/$preset" -j "$jobs" >&2
fi
