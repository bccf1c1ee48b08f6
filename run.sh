#!/usr/bin/env bash
# Installs what is missing, builds, and starts the application. Arguments are
# passed on to it:
#   ./run.sh                      desktop window (or --serve without a display)
#   ./run.sh --serve [--port N]   serve the page to a browser on loopback
#   ./run.sh --exec '<request JSON>'
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$root/scripts/bootstrap.sh"
"$root/scripts/build.sh" release qx-vantrel
exec "$root/build/release/src/qx-vantrel" "$@"
