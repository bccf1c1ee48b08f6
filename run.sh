#!/usr/bin/env bash
# Installs what is missing, builds (quietly, on stderr), and starts the
# application. Arguments are passed on to it:
#   ./run.sh                      desktop window (--serve when there is no display)
#   ./run.sh --serve [--port N]   serve the page to a browser on loopback
#   ./run.sh --exec '<request JSON>'
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
"$root/scripts/bootstrap.sh" >&2
"$root/scripts/build.sh" release qx-vantrel >/dev/null
if [[ $# -eq 0 && -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "run.sh: no display (neither DISPLAY nor WAYLAND_DISPLAY is set): serving to a browser instead." >&2
  set -- --serve
fi
exec "$root/build/release/src/qx-vantrel" "$@"
