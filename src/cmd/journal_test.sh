#!/usr/bin/env bash
# The log's time prefix under the systemd journal: left out when standard
# error is the stream that JOURNAL_STREAM names ("DEVICE:INODE", as systemd
# sets it), kept otherwise. A file stands in for the journal's socket: both
# are named by their device and inode.
#   journal_test.sh <velloquin>
set -euo pipefail
bin=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# One fatal line without any network: a port that is no number or service.
run() {  # JOURNAL_STREAM value or "unset", file for standard error
  local js=$1 err=$2 status=0
  if [ "$js" = unset ]; then
    env -u JOURNAL_STREAM "$bin" relay -listen 127.0.0.1:no-such-port 2>"$err" || status=$?
  else
    JOURNAL_STREAM=$js "$bin" relay -listen 127.0.0.1:no-such-port 2>"$err" || status=$?
  fi
  [ "$status" -eq 1 ] || fail "exit status $status, want 1 (JOURNAL_STREAM=$js): $(cat "$err")"
  grep -q 'listen: ' "$err" || fail "no listen error (JOURNAL_STREAM=$js): $(cat "$err")"
}
stamped='^[0-2][0-9]:[0-5][0-9]:[0-5][0-9] '

: >"$tmp/journal"
run "$(stat -c %d:%i "$tmp/journal")" "$tmp/journal"
if grep -Eq "$stamped" "$tmp/journal"; then fail "time prefix under the journal: $(cat "$tmp/journal")"; fi
grep -q '^listen: ' "$tmp/journal" || fail "journal line: $(cat "$tmp/journal")"

# Standard error redirected away from the journal's stream, a stream that is
# not the one named, no variable, and values that are no device and inode.
: >"$tmp/other"
for js in "$(stat -c %d:%i "$tmp/other")" unset "" "x:y" "$(stat -c %d "$tmp/other"):" \
          "$(stat -c %d:%i "$tmp/other")x"; do
  run "$js" "$tmp/err"
  grep -Eq "$stamped"'listen: ' "$tmp/err" || fail "no time prefix (JOURNAL_STREAM=$js): $(cat "$tmp/err")"
done
echo "journal_test: passed"
