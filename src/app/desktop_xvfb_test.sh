#!/usr/bin/env bash
# The desktop windows under Xvfb: the splash window first, then `main` once
# the splash page asks (3.8 s after it loaded), or through the 7 s fallback
# when it never does. Follows the shell's trace of window operations and
# waits for the events themselves, never for a fixed time, so that a busy
# machine only makes it slower.
#   desktop_xvfb_test.sh <qx-vantrel> page|fallback
set -uo pipefail
deadline_s=150  # for the whole run; only reached when something is broken
bin="$1"
mode="$2"
if ! command -v Xvfb >/dev/null 2>&1; then
  echo "Xvfb is not installed: skipped"
  exit 77
fi
log="$(mktemp)"
data="$(mktemp -d)"
xvfb_pid=""
display=""
trap '[[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null; rm -rf "$log" "$data"' EXIT

# A display of our own: the server picks a free number and writes it to fd 3,
# so that test runs of other clones on the same machine never collide.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$data/display" 2>"$data/xvfb.log" &
xvfb_pid=$!
for ((i = 0; i < deadline_s * 10; i++)); do
  read -r display 2>/dev/null <"$data/display" && break  # a whole line: the server is ready
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.1
done
if [[ ! "${display:-}" =~ ^[0-9]+$ ]]; then
  echo "FAIL Xvfb did not start"; cat "$data/xvfb.log"; exit 1
fi

# Start the application and stop it once the trace shows the line the mode
# waits for (or at the deadline).
export DISPLAY=":$display" XDG_DATA_HOME="$data" LOCALAPPDATA=""
unset WAYLAND_DISPLAY
if [[ "$mode" == fallback ]]; then
  export QX_TEST_SPLASH_WITHOUT_SHELL=1
else
  # The page's request must come first however slowly the page loads: the
  # fallback waits longer here and must then find `main` visible.
  export QX_TEST_FALLBACK_MS=20000
fi
QX_SHELL_TRACE=1 "$bin" 2>"$log" &
pid=$!
# fallback: the hand-over has ended; page: the fallback has looked at `main`.
if [[ "$mode" == fallback ]]; then done_line='close splashscreen'; else done_line='(visible|hidden) main'; fi
for ((i = 0; i < deadline_s * 10; i++)); do
  grep -Eq "shell-trace [0-9]+ ms: $done_line\$" "$log" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
# A grace second in which a wrong second hand-over would show up.
sleep 1
kill -TERM "$pid" 2>/dev/null
wait "$pid"
echo "exit code $?" >>"$log"

# Time (ms since the first trace line, the splash window's show) and line
# number of the first trace line "<what> <label>".
at() { grep -m1 "shell-trace [0-9]* ms: $1\$" "$log" | sed -E 's/shell-trace ([0-9]+) ms.*/\1/'; }
line_of() { grep -n -m1 "shell-trace [0-9]* ms: $1\$" "$log" | cut -d: -f1; }
splash_shown="$(at 'show splashscreen')"
main_shown="$(at 'show main')"
splash_closed="$(at 'close splashscreen')"
fails=0
expect() { if eval "$2"; then echo "ok   $1"; else echo "FAIL $1"; fails=$((fails + 1)); fi; }
expect "splash window shown first" '[[ -n "$splash_shown" && "$(line_of "show splashscreen")" == 1 ]]'
if [[ "$mode" == page ]]; then
  asked="$(at 'call transition_to_main_window from splashscreen')"
  # The page waits 3.8 s after it has loaded, which is after the splash
  # window appeared.
  expect "the splash page asked over the script message channel, 3.8 s after loading" \
    '[[ -n "$asked" && "$asked" -ge 3700 ]]'
  expect "its reply went back to the splash page" 'grep -q "reply ok to splashscreen$" "$log"'
  expect "main shown after the page's request" '[[ -n "$main_shown" && "$main_shown" -ge "$asked" ]]'
  expect "the fallback looked later and found main visible" \
    '[[ -n "$(line_of "visible main")" && "$(line_of "visible main")" -gt "$(line_of "show main")" ]]'
else
  expect "the splash page never asked" '! grep -q "call transition_to_main_window" "$log"'
  # The fallback's 7 s start after the splash window was shown; a busy
  # machine may only make it late.
  expect "main shown by the 7 s fallback" '[[ -n "$main_shown" && "$main_shown" -ge 6900 && "$main_shown" -lt 20000 ]]'
fi
expect "splash hidden, then closed, after main was shown" \
  '[[ -n "$splash_closed" && "$(line_of "show main")" -lt "$(line_of "hide splashscreen")" &&
     "$(line_of "hide splashscreen")" -lt "$(line_of "close splashscreen")" && "$splash_closed" -ge "$main_shown" ]]'
expect "main shown exactly once (the fallback leaves a visible main alone)" '[[ "$(grep -c "show main$" "$log")" == 1 ]]'
expect "clean exit on SIGTERM" 'grep -q "exit code 0" "$log"'
if [[ $fails -ne 0 ]]; then
  echo "--- trace"
  cat "$log"
  exit 1
fi
