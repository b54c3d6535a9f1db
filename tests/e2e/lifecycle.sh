#!/usr/bin/env bash
# kz720 answers --help and --version, refuses bad options, stays up and ends cleanly on SIGTERM.
set -u
bin=$1
fail() { echo "FAIL: $*"; exit 1; }
# Runs the command until it succeeds, at most $1 seconds; the status of its last run.
within() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.1
  done
}
"$bin" --help | grep -q "usage: kz720" || fail "--help"
for want in "0 to 50000" "4000000 to 2147483647" "exit status" "8080" "5555 " "5565 " "3579 " "5566 " \
            "80 " "pseudo-terminal" "--port-offset=100"; do
  "$bin" --help | grep -q -- "$want" || fail "--help does not say $want"
done
# An unknown option: the error and where the options are told, not the whole usage.
err=$("$bin" --no-such-option=3 2>&1 >/dev/null); rc=$?
[ $rc -eq 2 ] || fail "unknown option: status $rc"
[ "$err" = "kz720: unknown option --no-such-option=3
kz720 --help lists the options" ] || fail "unknown option: $err"
# Every option that takes a value takes it joined by "=" too, and is checked as well; one that
# takes none refuses a value.
dir=$(mktemp -d)
echo "emitter 98.5M 60" > "$dir/scene"
for good in --bus-clock=66000000 --listen=127.0.0.1 --port-offset=50000 "--scene=$dir/scene" "--state=$dir/s" \
            --serial=/dev/null --fault=presel-supply "--cpu=$(/usr/bin/python3 -c 'import os; print(max(os.sched_getaffinity(0)))')" --cpu-use=0 "--replay-capture=$dir/c"; do
  "$bin" "$good" --version >/dev/null 2>&1 || fail "refused: $good"
done
for bad in --bus-clock=12 --listen=localhost --port-offset=50001 --port-offset= --fault=nothing --cpu-use=3601 \
           --state= --quiet=1 --service=yes --any-destination=1 --help=1; do
  "$bin" "$bad" --version >/dev/null 2>&1; [ $? -eq 2 ] || fail "accepted: $bad"
done
"$bin" --quiet=1 2>&1 | grep -q "kz720: --quiet takes no value" || fail "--quiet=1 not refused for its value"
rm -rf "$dir"
"$bin" --version | grep -Eq "^kz720 [0-9]+\.[0-9]+\.[0-9]+$" || fail "--version"
"$bin" --no-such-option >/dev/null 2>&1; [ $? -eq 2 ] || fail "unknown option accepted"
"$bin" --bus-clock 2147483647 --version >/dev/null 2>&1 || fail "largest bus clock refused"
"$bin" --bus-clock 2147483648 --version 2>&1 | grep -q "2147483647" || fail "no range for a too fast bus clock"
for bad in "--bus-clock 12x" "--bus-clock 4294967296" "--bus-clock 2147483648" "--port-offset 50001" \
           "--port-offset 4294967297" \
           "--port-offset -1" "--cpu -1" "--cpu x" "--cpu 100000" "--cpu"; do
  # shellcheck disable=SC2086
  "$bin" $bad --version >/dev/null 2>&1; [ $? -eq 2 ] || fail "accepted: $bad"
done
scene=$(mktemp)
echo "emitter 98.5M 200" > "$scene"
err=$("$bin" --scene "$scene" 2>&1 >/dev/null); [ $? -eq 2 ] || fail "out-of-range scene accepted"
[ "$(grep -o -F "$scene" <<<"$err" | wc -l)" -eq 1 ] || fail "the refused scene is not named once: $err"

# A port that cannot be opened is named in plain words, before anything starts, with status 3.
# A free offset below the host's ephemeral range: a port there may be held by a neighbour's
# connection in TIME_WAIT, which no bind can take.
held=$(/usr/bin/python3 "$(dirname "$0")/common/ports.py" $$)
/usr/bin/python3 -c "import socket,sys,time
s=socket.socket(); s.bind(('127.0.0.1',int(sys.argv[1]))); s.listen(); print('ok',flush=True); time.sleep(30)" \
  $((held + 80)) > "$scene.held" &
holder=$!
within 30 grep -q ok "$scene.held" || fail "the helper never held port $((held + 80)) within 30 s"
err=$(timeout 20 "$bin" --port-offset $held 2>&1); rc=$?
kill $holder 2>/dev/null; wait $holder 2>/dev/null; rm -f "$scene.held"
[ $rc -eq 3 ] || fail "taken port: status $rc: $err"
grep -q "127.0.0.1 port $((held + 80)): Address already in use" <<<"$err" || fail "taken port not named: $err"
grep -q -e running -e "fatal error" <<<"$err" && fail "taken port: $err"
err=$(timeout 20 "$bin" --listen 192.0.2.1 --port-offset $held 2>&1); rc=$?
[ $rc -eq 3 ] || fail "foreign address: status $rc: $err"
grep -q "192.0.2.1 port $((held + 80)): Cannot assign requested address" <<<"$err" || fail "foreign address not named: $err"
echo "emitter 98.5M 60 mod=FM dev=75k" > "$scene"
log=$(mktemp)
offset=$(/usr/bin/python3 "$(dirname "$0")/common/ports.py" $$)
# The simulated processor on one host core: the last this shell may use.
cpu=$(/usr/bin/python3 -c 'import os; print(max(os.sched_getaffinity(0)))')
"$bin" --scene "$scene" --port-offset $offset --cpu "$cpu" >"$log" 2>&1 &
pid=$!
trap 'kill $pid 2>/dev/null' EXIT
# The board's bring-up takes some seconds of real time before the start-up line; the receiver
# itself gives the web server 30 s to listen.
started() {
  kill -0 $pid 2>/dev/null || fail "kz720 ended before its start-up line: $(cat "$log")"
  grep -q "running (bus clock" "$log"
}
within 90 started || fail "no start-up line within 90 s: $(cat "$log")"
grep -q "running.*web pages at" "$log" || fail "the start-up line names no web pages: $(cat "$log")"
sleep 1
kill -0 $pid 2>/dev/null || fail "kz720 did not stay up: $(cat "$log")"
# The processor thread, which runs every process and the idle loop, stays on that core; the
# processes are no threads of their own.
threads() {
  local t
  for t in /proc/$pid/task/*; do
    echo "$(cat "$t/comm" 2>/dev/null) $(awk '/^Cpus_allowed_list/ {print $2}' "$t/status" 2>/dev/null)"
  done
}
one_on_core() { [ "$(threads | grep -c "^processor $cpu$")" -eq 1 ]; }
within 30 one_on_core
seen=$(threads)
[ "$(grep -c "^processor $cpu$" <<<"$seen")" -eq 1 ] ||
  fail "no single processor thread on core $cpu within 30 s; threads and their cores: $(tr '\n' ';' <<<"$seen")"
[ "$(grep -c "^processor " <<<"$seen")" -eq 1 ] || fail "more than one processor thread: $(tr '\n' ';' <<<"$seen")"
others=$(grep -E "^(SCPI[^ ]*|Replay|BufferCtrl|kz720p1p) " <<<"$seen")
[ -z "$others" ] || fail "a process runs as a thread of its own: $others"
kill -TERM $pid
wait $pid
rc=$?
trap - EXIT
[ $rc -eq 0 ] || fail "exit status $rc after SIGTERM: $(cat "$log")"
grep -q "running.*web pages at http://127.0.0.1:$((offset + 80))/" "$log" || fail "no start-up line: $(cat "$log")"
grep -q "the simulated processor runs on host core $cpu" "$log" || fail "the core is not named: $(cat "$log")"
rm -f "$log" "$scene"
echo "1 passed, 0 failed"
