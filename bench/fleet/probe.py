#!/usr/bin/env python3
"""Samples the servers of a fleet run once a second and appends one JSON line per second.

Each line: {"t": unix time, "zk": {node: {...}}, "sinks": {name: {...}}, "agents": {...}}
  zk node:  packets (requests received since the previous line, pings included, from `mntr`
            followed by `srst`), conns, outstanding, max_latency_ms (since the previous line),
            watches (watches set on this server), global_sessions, cpu_ticks (utime+stime of
            the JVM from /proc/PID/stat), every DEEP_EVERY seconds the session IDs of its
            connections (`cons`, as hex texts)
  sink:     the control port's /stats answer (counters since the sink started)
Every server read has a time limit: a server that is starting or paused may never answer.
"""
import argparse
import concurrent.futures
import glob
import json
import os
import re
import socket
import time
import urllib.request

TIMEOUT = 1.0
DEEP_EVERY = 5


def four_letter(port, word):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT) as s:
            s.settimeout(TIMEOUT)
            s.sendall(word.encode())
            chunks = []
            while True:
                b = s.recv(65536)
                if not b:
                    break
                chunks.append(b)
            return b"".join(chunks).decode(errors="replace")
    except OSError:
        return ""


def mntr(port):
    out = {}
    for line in four_letter(port, "mntr").splitlines():
        parts = line.split("\t")
        if len(parts) == 2:
            try:
                out[parts[0]] = float(parts[1])
            except ValueError:
                out[parts[0]] = parts[1]
    return out


def cpu_ticks(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime, stime
    except (OSError, ValueError, IndexError):
        return None


def read_int(path):
    try:
        with open(path) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return None


def sink_stats(port):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/stats" % port, timeout=TIMEOUT) as r:
            return json.loads(r.read())
    except (OSError, ValueError):
        return None


def zk_node(node_dir, port, deep):
    out = {}
    pid = read_int(os.path.join(node_dir, "pid"))
    if pid is not None:
        out["cpu_ticks"] = cpu_ticks(pid)
    m = mntr(port)
    if m:
        four_letter(port, "srst")  # the next line's packets and max latency start from here
        out["packets"] = int(m.get("zk_packets_received", 0))
        out["conns"] = int(m.get("zk_num_alive_connections", 0))
        out["outstanding"] = int(m.get("zk_outstanding_requests", 0))
        out["max_latency_ms"] = m.get("zk_max_latency", 0)
        out["state"] = m.get("zk_server_state", "")
        out["watches"] = int(m.get("zk_watch_count", 0))
        out["global_sessions"] = int(m.get("zk_global_sessions", 0))
    if deep and m:
        out["sids"] = sorted(set(re.findall(r"sid=(0x[0-9a-f]+)", four_letter(port, "cons"))))
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--run-dir", required=True)
    ap.add_argument("--zk-base", type=int, required=True)
    a = ap.parse_args()
    out_path = os.path.join(a.run_dir, "probe.jsonl")
    tick = 0
    next_t = time.time()
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=16)
    while True:
        deep = tick % DEEP_EVERY == 0
        line = {"t": round(time.time(), 3), "zk": {}, "sinks": {}}
        # All servers at once, so that one that does not answer delays the line by one time
        # limit at most.
        zk_jobs = {}
        for node_dir in sorted(glob.glob(os.path.join(a.run_dir, "zk", "node*"))):
            k = int(node_dir.rsplit("node", 1)[1])
            zk_jobs[str(k)] = pool.submit(zk_node, node_dir, a.zk_base + k, deep)
        sink_jobs = {}
        for d in sorted(glob.glob(os.path.join(a.run_dir, "sinks", "*"))):
            port = read_int(os.path.join(d, "control_port"))
            if port is not None:
                sink_jobs[os.path.basename(d)] = pool.submit(sink_stats, port)
        line["zk"] = {k: j.result() for k, j in zk_jobs.items()}
        line["sinks"] = {k: j.result() for k, j in sink_jobs.items()}
        with open(out_path, "a") as f:
            f.write(json.dumps(line, separators=(",", ":")) + "\n")
        tick += 1
        next_t += 1.0
        time.sleep(max(0.0, next_t - time.time()))


if __name__ == "__main__":
    main()
