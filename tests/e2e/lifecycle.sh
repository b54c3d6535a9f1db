#!/usr/bin/env bash
# kz720 answers --help and --version, refuses bad options, stays up and ends cleanly on SIGTERM.
set -u
bin=$1
fail() { echo "FAIL: $*"; exit 1; }
"$bin" --help | grep -q "usage: kz720" || fail "--help"
"$bin" --version | grep -Eq "^kz720 [0-9]+\.[0-9]+\.[0-9]+$" || fail "--version"
"$bin" --no-such-option >/dev/null 2>&1; [ $? -eq 2 ] || fail "unknown option accepted"
"$bin" --bus-clock 2147483647 --version >/dev/null 2>&1 || fail "largest bus clock refused"
"$bin" --bus-clock 2147483648 --version 2>&1 | grep -q "2147483647" || fail "no range for a too fast bus clock"
for bad in "--bus-clock 12x" "--bus-clock 4294967296" "--bus-clock 2147483648" "--port-offset 50001" \
           "--port-offset 4294967297" \
           "--port-offset -1"; do
  # shellcheck disable=SC2086
  "$bin" $bad --version >/dev/null 2>&1; [ $? -eq 2 ] || fail "accepted: $bad"
done
scene=$(mktemp)
echo "emitter 98.5M 200" > "$scene"
"$bin" --scene "$scene" >/dev/null 2>&1; [ $? -eq 2 ] || fail "out-of-range scene accepted"
echo "emitter 98.5M 60 mod=FM dev=75k" > "$scene"
log=$(mktemp)
"$bin" --scene "$scene" --port-offset $((20000 + RANDOM % 20000)) >"$log" 2>&1 &
pid=$!
sleep 2
kill -0 $pid 2>/dev/null || fail "kz720 did not stay up: $(cat "$log")"
kill -TERM $pid
wait $pid
rc=$?
[ $rc -eq 0 ] || fail "exit status $rc after SIGTERM: $(cat "$log")"
grep -q "running" "$log" || fail "no start-up line"
rm -f "$log" "$scene"
echo "1 passed, 0 failed"
