#!/usr/bin/env bash
# The desktop windows under Xvfb: the splash window first, then `main` once
# the splash page asks (3.8 s), or through the 7 s fallback when it never
# does. Follows the shell's trace of window operations.
#   desktop_xvfb_test.sh <qx-vantrel> page|fallback
set -uo pipefail
if [[ "$1" == --inner ]]; then
  # Runs inside xvfb-run: start the application, stop it after $4 seconds.
  [[ "$3" == fallback ]] && export QX_TEST_SPLASH_WITHOUT_SHELL=1
  QX_SHELL_TRACE=1 "$2" 2>"$5" &
  pid=$!
  sleep "$4"
  kill -TERM "$pid"
  wait "$pid"
  echo "exit code $?" >>"$5"
  exit 0
fi
bin="$1"
mode="$2"
if ! command -v xvfb-run >/dev/null 2>&1; then
  echo "xvfb-run is not installed: skipped"
  exit 77
fi
log="$(mktemp)"
data="$(mktemp -d)"
trap 'rm -rf "$log" "$data"' EXIT
wait_s=7.5  # past the 7 s fallback, which must then do nothing
[[ "$mode" == fallback ]] && wait_s=9.5
XDG_DATA_HOME="$data" LOCALAPPDATA="" xvfb-run -a -s "-screen 0 1280x800x24" "$0" --inner "$bin" "$mode" "$wait_s" "$log"

at() { grep -m1 "shell-trace [0-9]* ms: $1\$" "$log" | sed -E 's/shell-trace ([0-9]+) ms.*/\1/'; }
splash_shown="$(at 'show splashscreen')"
main_shown="$(at 'show main')"
splash_closed="$(at 'close splashscreen')"
fails=0
expect() { if eval "$2"; then echo "ok   $1"; else echo "FAIL $1"; fails=$((fails + 1)); fi; }
expect "splash window shown at start" '[[ -n "$splash_shown" && "$splash_shown" -lt 3000 ]]'
if [[ "$mode" == page ]]; then
  asked="$(at 'call transition_to_main_window from splashscreen')"
  expect "the splash page asked over the script message channel" '[[ -n "$asked" && "$asked" -ge 3700 ]]'
  expect "its reply went back to the splash page" 'grep -q "reply ok to splashscreen$" "$log"'
  expect "main shown after the page's request (3.8 s)" '[[ -n "$main_shown" && "$main_shown" -ge 3700 && "$main_shown" -lt 6900 ]]'
else
  expect "the splash page never asked" '! grep -q "call transition_to_main_window" "$log"'
  expect "main shown by the 7 s fallback" '[[ -n "$main_shown" && "$main_shown" -ge 6900 && "$main_shown" -lt 9000 ]]'
fi
expect "splash closed after main was shown" '[[ -n "$splash_closed" && "$splash_closed" -ge $((main_shown + 150)) ]]'
expect "main shown exactly once (the fallback leaves a visible main alone)" '[[ "$(grep -c "show main$" "$log")" == 1 ]]'
expect "clean exit on SIGTERM" 'grep -q "exit code 0" "$log"'
if [[ $fails -ne 0 ]]; then
  echo "--- trace"
  cat "$log"
  exit 1
fi
