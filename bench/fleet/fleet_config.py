#!/usr/bin/env python3
"""Writes the configuration file of every agent of a fleet run.

Each agent gets the template (the example configuration) with its own address, the ensemble's
connection string, its own HTTP port (or HTTP off), relative log and resend directories inside
its own working directory, every period and time-out multiplied by one factor, and finally the
overlay file merged over it (objects merged key by key, everything else replaced).
"""
import argparse
import json
import os

# Keys whose values are periods or time-outs in seconds; all are scaled by the same factor.
SCALED = [
    ("heartbeat", "interval"), ("heartbeat", "timeout"), ("heartbeat", "alive_interval"),
    ("heartbeat", "lists_interval"), ("transfer", "interval"), ("transfer", "timeout"),
    ("interval", "cpu"), ("interval", "net"), ("interval", "mem"), ("interval", "load"),
    ("interval", "diskio"), ("interval", "agent"), ("package", "frequency"),
    ("resend", "splittime"), ("resend", "retentiontime"),
]


def agent_ip(i):
    """Agent i (1-based) -> 127.0.X.Y with X from 1, Y from 1 to 250."""
    return "127.0.%d.%d" % (1 + (i - 1) // 250, 1 + (i - 1) % 250)


def merge(base, over):
    for k, v in over.items():
        if isinstance(v, dict) and isinstance(base.get(k), dict):
            merge(base[k], v)
        else:
            base[k] = v
    return base


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--template", required=True)
    ap.add_argument("--overlay", default="")
    ap.add_argument("--count", type=int, required=True)
    ap.add_argument("--dir", required=True, help="the agents' parent directory")
    ap.add_argument("--zk", required=True)
    ap.add_argument("--factor", type=float, default=1.0)
    ap.add_argument("--http-base", type=int, default=0, help="agent i serves on base+i; 0: off")
    a = ap.parse_args()
    with open(a.template) as f:
        template = json.load(f)
    overlay = {}
    if a.overlay:
        with open(a.overlay) as f:
            overlay = json.load(f)
    for section, key in SCALED:
        sec = template.get(section, {})
        if isinstance(sec.get(key), (int, float)) and sec[key] > 0:
            sec[key] = max(1, int(round(sec[key] * a.factor)))
    for i in range(1, a.count + 1):
        cfg = json.loads(json.dumps(template))
        cfg["ip"] = agent_ip(i)
        cfg["zk"] = a.zk
        cfg["Plugin"]["wget"] = ""
        cfg["http"]["enabled"] = a.http_base > 0
        cfg["http"]["listen_port"] = a.http_base + i if a.http_base > 0 else 0
        cfg["log"]["logdir"] = "./log"
        cfg["resend"]["datadir"] = "./var/resend"
        cfg["resend"]["datadirgray"] = "./var/resend_gray"
        merge(cfg, overlay)
        d = os.path.join(a.dir, "a%04d" % i)
        os.makedirs(os.path.join(d, "log"), exist_ok=True)
        os.makedirs(os.path.join(d, "var"), exist_ok=True)
        with open(os.path.join(d, "cfg.json"), "w") as f:
            json.dump(cfg, f, indent=1)


if __name__ == "__main__":
    main()
