#!/usr/bin/env bash
# --exec end to end: reply on stdout, engine-log lines on stderr, exit codes.
set -uo pipefail
bin="$1"
fails=0
check() {  # name expected-rc expected-stdout [expected-stderr]
  local name="$1" want_rc="$2" want_out="$3" want_err="${4-}"
  if [[ "$rc" != "$want_rc" || "$out" != "$want_out" || ( -n "$want_err" && "$err" != "$want_err" ) ]]; then
    echo "FAIL $name: rc=$rc"; echo "  stdout: $out"; echo "  stderr: $err"; fails=$((fails + 1))
  else
    echo "ok   $name"
  fi
}
run() { out="$("$bin" --exec "$1" 2>/tmp/qx_exec_err.$$)"; rc=$?; err="$(cat /tmp/qx_exec_err.$$)"; rm -f /tmp/qx_exec_err.$$; }

run '{"Command":"drop-tables","Id":"7"}'
check unknown 1 '{"error":"Unknown command: drop-tables","id":"7"}' ''
run '{"PstPath":"a.pst","pst_path":"b.pst"}'
check duplicate 2 '{"error":"invalid args `request` for command `execute_command`: duplicate field `pst_path`"}'
run '{"Command":"list-messages","Take":-1}'
check negative 2 '{"error":"invalid args `request` for command `execute_command`: invalid value: integer `-1`, expected u64 at field `take`"}'
run '[1,2]'
check not-object 2 '{"error":"invalid args `request` for command `execute_command`: invalid type: sequence, expected struct CommandRequest"}'
run '{"Command":'
[[ "$rc" == 2 && "$out" == *'invalid JSON'* ]] && echo "ok   malformed" || { echo "FAIL malformed: $rc $out"; fails=$((fails + 1)); }

export QX_TEST_FIXTURE_COMMANDS=1
run '{"command":" list-folders-streaming ","pstPath":"x.pst","id":"s1"}'
check streaming 0 '{"id":"s1","pstPath":"x.pst","success":true}' \
'STATUS: Opening x.pst
PROGRESS:50|1|2
PROGRESS_JSON:{"folders":[{"name":"root","parent_id":"ROOT"}],"pstPath":"x.pst","type":"folders_batch"}
PROGRESS_JSON:{"folders":[{"name":"Inbox","parent_id":"r"}],"pstPath":"x.pst","type":"folders_batch"}
PROGRESS:100|2|2'

[[ $fails -eq 0 ]] && echo "exec mode: all passed" || { echo "exec mode: $fails failed"; exit 1; }
