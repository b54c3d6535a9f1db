"""Start-up of the built kz720: time from start to the first SCPI answer and resident memory.

Usage: startup.py KZ720 [PORT_OFFSET]. Prints the seconds from the program's start to the first
answer of *IDN? on the SCPI port and the resident memory then, and how long the board's bring-up
took in the board's own time (which kz720 runs through without waiting for the host's clock).
"""
import os
import re
import socket
import subprocess
import sys
import time


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def main():
    binary = sys.argv[1]
    offset = int(sys.argv[2]) if len(sys.argv) > 2 else 20000 + os.getpid() % 20000
    t0 = time.monotonic()
    proc = subprocess.Popen([binary, "--port-offset", str(offset)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    try:
        while True:
            if proc.poll() is not None:
                sys.exit(f"kz720 ended with status {proc.returncode}")
            if time.monotonic() - t0 > 120:
                sys.exit("no SCPI answer within 120 s")
            try:
                s = socket.create_connection(("127.0.0.1", 5555 + offset), timeout=1)
            except OSError:
                time.sleep(0.01)
                continue
            s.settimeout(10)
            s.sendall(b"*IDN?\n")
            answer = b""
            while not answer.endswith(b"\n"):
                chunk = s.recv(256)
                if not chunk:
                    break
                answer += chunk
            s.close()
            break
        elapsed = time.monotonic() - t0
        print(f"first SCPI answer {answer.strip()!r} after {elapsed:.2f} s")
        print(f"resident memory after start: {rss_mb(proc.pid):.1f} MB")
    finally:
        proc.terminate()
        _, log = proc.communicate(timeout=30)
    board = re.search(rb"started in ([0-9.]+) s of the board's time", log)
    if board:
        print(f"the board's bring-up: {board.group(1).decode()} s of its own time")


if __name__ == "__main__":
    main()
