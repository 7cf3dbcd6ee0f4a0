#!/usr/bin/env python3
"""Holds many idle keep-alive HTTP connections open against one server.

Each connection sends one POST /-/healthy, reads the whole answer and then
stays open and silent. Commands on standard input, one a line:
  check  ask again on every 100th connection and report how many answered
  quit   close everything and exit (also on end of input)
Every wait is bounded: the whole run ends after --hold seconds at most.
"""
import argparse
import select
import socket
import sys
import time

REQUEST = b"POST /-/healthy HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"


def read_answer(sock, deadline):
    """Reads one answer with a Content-Length body; True when complete."""
    data = b""
    while True:
        head_end = data.find(b"\r\n\r\n")
        if head_end >= 0:
            length = 0
            for line in data[:head_end].split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value.strip())
            if len(data) >= head_end + 4 + length:
                return data.startswith(b"HTTP/1.1 200")
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        sock.settimeout(left)
        try:
            chunk = sock.recv(4096)
        except OSError:
            return False
        if not chunk:
            return False
        data += chunk


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--count", type=int, default=10000)
    p.add_argument("--hold", type=float, default=300)
    args = p.parse_args()
    end = time.monotonic() + args.hold

    socks, failed = [], 0
    batch = 200  # connect and ask a batch, then read its answers
    for start in range(0, args.count, batch):
        group = []
        for _ in range(min(batch, args.count - start)):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.settimeout(10)
            try:
                s.connect(("127.0.0.1", args.port))
                s.sendall(REQUEST)
                group.append(s)
            except OSError:
                failed += 1
                s.close()
        for s in group:
            if read_answer(s, time.monotonic() + 10):
                socks.append(s)
            else:
                failed += 1
                s.close()
        if time.monotonic() > end:
            break
    print(f"READY open={len(socks)} failed={failed}", flush=True)

    while time.monotonic() < end:
        ready, _, _ = select.select([sys.stdin], [], [], max(0.0, end - time.monotonic()))
        if not ready:
            break
        line = sys.stdin.readline()
        if not line or line.strip() == "quit":
            break
        if line.strip() == "check":
            sample = socks[::100]
            ok = 0
            for s in sample:
                try:
                    s.sendall(REQUEST)
                    ok += read_answer(s, time.monotonic() + 10)
                except OSError:
                    pass
            print(f"CHECK answered={ok} asked={len(sample)}", flush=True)
    for s in socks:
        s.close()


if __name__ == "__main__":
    main()
