#!/usr/bin/env python3
"""Clients of bench/ha_bench.sh, on loopback.

  ha_client.py probe PORT OUT STOPFILE
      GET /-/ready every 20 ms until STOPFILE exists; writes one line per
      answer or failure: "<wall ns> <status or 0>".
  ha_client.py register PORT NAMESPACE PREFIX OUT STOPFILE
      registers PREFIX-1, PREFIX-2, ... about four a second until STOPFILE
      exists; writes "<id> <network>" for every acknowledged one.
  ha_client.py epoch OUT STOPFILE REDISPORT...
      asks every Redis server for the lease's epoch every 10 ms until
      STOPFILE exists; writes "<wall ns> <epoch>" whenever the highest
      epoch seen moves on (the first line is the epoch at the start).
  ha_client.py check PORT NAMESPACE ACKED...
      reads the namespace's nodes and prints "missing=M duplicates=D
      acknowledged=A": acknowledged ids not served, or served with another
      address, and addresses held by more than one node.
"""
import http.client
import json
import os
import socket
import sys
import time


def request(port, method, path, body=None, timeout=1.0):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        headers = {"Content-Type": "application/json"} if body is not None else {}
        conn.request(method, path, body=body, headers=headers)
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


def probe(port, out, stop):
    with open(out, "w") as f:
        while not os.path.exists(stop):
            try:
                status, _ = request(int(port), "GET", "/-/ready", timeout=0.2)
            except OSError:
                status = 0
            f.write(f"{time.time_ns()} {status}\n")
            time.sleep(0.02)


def register(port, ns, prefix, out, stop):
    i = 0
    with open(out, "w") as f:
        while not os.path.exists(stop):
            i += 1
            node = f"{prefix}-{i}"
            body = json.dumps({"id": node, "hostname": "h" + node})
            try:
                status, data = request(int(port), "POST", f"/namespace/{ns}/register", body, timeout=3.0)
                answer = json.loads(data) if status == 200 else {}
            except (OSError, ValueError):
                answer = {}
            if answer.get("code") == 0:
                f.write(f"{node} {answer['data']['network']}\n")
                f.flush()
            # About four a second: a run's namespace (254 addresses) lasts
            # through the run.
            time.sleep(0.25)


def lease_epoch(conns, port):
    """The epoch on one Redis server, or None; keeps a connection per port."""
    try:
        c = conns.get(port)
        if c is None:
            c = socket.create_connection(("127.0.0.1", int(port)), timeout=0.05)
            c.settimeout(0.05)
            conns[port] = c
        c.sendall(b"*2\r\n$3\r\nGET\r\n$16\r\nzelt:lease:epoch\r\n")
        reply = c.recv(64)
        if reply.startswith(b"$") and b"\r\n" in reply[1:]:
            head, _, rest = reply.partition(b"\r\n")
            if head != b"$-1":
                return int(rest.split(b"\r\n")[0])
        return None
    except (OSError, ValueError):
        c = conns.pop(port, None)
        if c is not None:
            c.close()
        return None


def epoch(out, stop, *ports):
    conns, highest = {}, None
    with open(out, "w") as f:
        while not os.path.exists(stop):
            seen = [e for e in (lease_epoch(conns, p) for p in ports) if e is not None]
            if seen and (highest is None or max(seen) > highest):
                highest = max(seen)
                f.write(f"{time.time_ns()} {highest}\n")
                f.flush()
            time.sleep(0.01)


def check(port, ns, acked_files):
    acked = {}
    for name in acked_files:
        with open(name) as f:
            for line in f:
                node, network = line.split()
                acked[node] = network
    for _ in range(100):
        try:
            status, data = request(int(port), "GET", f"/cgi/namespace/nodes/{ns}", timeout=5.0)
            if status == 200:
                break
        except OSError:
            pass
        time.sleep(0.2)
    nodes = json.loads(data)["data"] or []
    served = {n["id"]: n["network"] for n in nodes}
    missing = sum(1 for node, network in acked.items() if served.get(node) != network)
    networks = [n["network"] for n in nodes]
    duplicates = len(networks) - len(set(networks))
    print(f"missing={missing} duplicates={duplicates} acknowledged={len(acked)}")


if __name__ == "__main__":
    what, args = sys.argv[1], sys.argv[2:]
    if what == "probe":
        probe(*args)
    elif what == "register":
        register(*args)
    elif what == "epoch":
        epoch(*args)
    elif what == "check":
        check(args[0], args[1], args[2:])
    else:
        sys.exit(__doc__)
