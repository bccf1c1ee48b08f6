#!/usr/bin/env bash
# Installs what is missing, builds once and runs every test: the C++ tests
# through CTest (in parallel) and the front end's unit and end-to-end tests.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$root"
"$root/scripts/bootstrap.sh"
"$root/scripts/build.sh" release

jobs="${QX_TEST_JOBS:-$(nproc)}"
ctest --test-dir build/release --output-on-failure -j "$jobs" --timeout 900

if [[ -f ui/package.json ]]; then
  (cd ui && npm run --silent test)
  if [[ -d ui/e2e ]]; then
    (cd ui && QX_BINARY="$root/build/release/src/qx-vantrel" npm run --silent e2e)
  fi
fi
echo "test.sh: all tests passed"
