#!/usr/bin/env bash
# --state DIR: the module EEPROMs are kept in files there and read at the next start; a damaged or
# foreign file is named on stderr and the defaults are used; a DIR that cannot be a directory is
# refused with status 2.
set -u
bin=$1
fail() { echo "FAIL: $*"; exit 1; }
dir=$(mktemp -d)
log=$(mktemp)
trap 'rm -rf "$dir" "$log"' EXIT

# Runs kz720 with --state until its SCPI port listens, then stops it; the log in $log.
run() {
  local offset
  offset=$(/usr/bin/python3 "$(dirname "$0")/common/ports.py" $$)
  "$bin" --state "$dir" --port-offset $offset >"$log" 2>&1 &
  local pid=$!
  for _ in $(seq 600); do
    grep -q "listening on 127.0.0.1:$((5555 + offset))" "$log" && break
    kill -0 $pid 2>/dev/null || fail "kz720 ended: $(cat "$log")"
    sleep 0.1
  done
  grep -q "listening on 127.0.0.1:$((5555 + offset))" "$log" || fail "no SCPI listener: $(cat "$log")"
  kill -TERM $pid
  wait $pid
  local rc=$?
  [ $rc -eq 0 ] || fail "exit status $rc: $(cat "$log")"
}

touch "$dir/plain-file"
"$bin" --state "$dir/plain-file" >/dev/null 2>&1; [ $? -eq 2 ] || fail "a file taken as state directory"

run
# The LAN module stores its settings at the first start: the mainboard's EEPROM is kept.
state="$dir/eeprom-slot4.state"
[ -f "$state" ] || fail "no state file: $(ls "$dir")"
[ "$(head -c 8 "$state")" = "KZ720ST1" ] || fail "state file without its header"
ls "$dir" | grep -q '\.tmp$' && fail "a temporary file was left"
# The port the LAN module stored is in the file (module data are little-endian).
od -An -tx1 -v "$state" | tr -d ' \n' | grep -q "b3150000" || fail "no LAN port 5555 in the state file"

# A damaged file and a foreign one: named, and the receiver starts with the defaults.
printf '\xff\xff\xff\xff' | dd of="$state" bs=1 seek=200 conv=notrunc 2>/dev/null
echo "not a state file" > "$dir/eeprom-slot0.state"
run
grep -q "state file $state: damaged" "$log" || fail "damaged file not named: $(cat "$log")"
grep -q "state file $dir/eeprom-slot0.state: not a state file" "$log" || fail "foreign file not named: $(cat "$log")"
[ "$(head -c 8 "$state")" = "KZ720ST1" ] || fail "the damaged file was not written anew"
echo "1 passed, 0 failed"
