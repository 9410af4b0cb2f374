#!/usr/bin/env python3
"""Tables and plots of one fleet run, or of two runs side by side (see report.sh)."""
import argparse
import collections
import json
import math
import os
import re
import statistics

TARGET_AGENTS = 100_000
CONVERGE_HOLD_S = 10     # the rates must stay settled this long
CONVERGE_BAND = 1.5      # "settled": requests/s and samples/s at most this times the steady mean
SMOOTH_S = 5             # moving average of the rates judged for convergence
SETTLE_BAND = 1.2        # the back end has settled: samples/s (one period's mean) this near steady
REFRESH_S = 300          # the name refresh: one listing per service and one read per instance
# The fleet 100,000 agents are planned for: its services' instances (transfer, heartbeat).
TARGET_INSTANCES = (50, 10)
CHANGE_BEFORE_S = 60     # the rate an instance change is measured against: the mean before it
CHANGE_AFTER_S = 60      # the extra requests of an instance change: counted this long after it
CHANGE_WINDOWS_S = (5, 10)  # the burst: the busiest stretch of this many seconds after a change
RECEIVED_RE = re.compile(r'"received":(\d+)')
FROZEN_MOVE_S = 10       # transfer_frozen: an affected agent should deliver elsewhere this soon
FROZEN_PEAK_S = 10       # transfer_frozen: the back end's peak after the resume, over this long
RECORD_RE = re.compile(
    r'"endpoint":"([^"]*)","frequency":(\d+),.*?"metric":"([^"]*)",.*?"tags":"([^"]*)",'
    r'"timestamp":(-?\d+)')


class Run:
    """One run directory: its settings, probe lines, events and received samples."""

    def __init__(self, path):
        self.path = path
        self.env = {}
        with open(os.path.join(path, "run.env")) as f:
            for line in f:
                k, _, v = line.rstrip("\n").partition("=")
                self.env[k] = v
        self.n = int(self.env["n"])
        self.clk_tck = int(self.env.get("clk_tck", "100"))
        self.label = os.path.basename(path.rstrip("/")) + (
            "" if self.env.get("overlay", "none") == "none"
            else " (%s)" % os.path.basename(self.env["overlay"]))
        self.events = []
        with open(os.path.join(path, "events.tsv")) as f:
            for line in f:
                t, scen, what = line.rstrip("\n").split("\t")
                self.events.append((float(t), scen, what))
        self.windows = collections.OrderedDict()
        self.run_marks = {}
        for t, scen, what in self.events:
            if scen == "run":
                self.run_marks[what] = t
                continue
            w = self.windows.setdefault(scen, {"start": t, "end": None, "actions": []})
            if what == "end":
                w["end"] = t
            elif what != "start":
                w["actions"].append((t, what))
        self._read_probe()
        self._read_records()
        self._read_agent_stats()

    def _read_probe(self):
        self.series = []  # (t, zk requests/s, samples/s, watches, zk cpu ticks/s, zk packets)
        self.sink_samples = []  # (t, {transfer sink: samples received since the previous line})
        self.sids_first_seen = {}
        last_t_node = {}
        last_ticks = {}
        last_samples = {}
        with open(os.path.join(self.path, "probe.jsonl")) as f:
            for line in f:
                try:
                    d = json.loads(line)
                except ValueError:
                    continue
                t = d["t"]
                req = 0.0
                packets = 0
                ticks = 0.0
                watches = 0
                for node, z in d["zk"].items():
                    if "packets" in z:
                        dt = t - last_t_node.get(node, t - 1.0)
                        req += z["packets"] / max(dt, 0.2)
                        packets += z["packets"]
                        last_t_node[node] = t
                        watches += z.get("watches", 0)
                    if z.get("cpu_ticks") is not None:
                        prev = last_ticks.get(node)
                        if prev is not None and z["cpu_ticks"] >= prev:
                            ticks += z["cpu_ticks"] - prev
                        last_ticks[node] = z["cpu_ticks"]
                    for sid in z.get("sids", []):
                        self.sids_first_seen.setdefault(sid, t)
                samples = 0.0
                dt = t - self.series[-1][0] if self.series else 1.0
                per_sink = {}
                for name, s in d["sinks"].items():
                    if not name.startswith("t") or s is None:
                        continue
                    prev = last_samples.get(name, 0)
                    cur = s.get("samples", 0)
                    per_sink[name] = cur - prev if cur >= prev else cur  # a restart starts from 0
                    samples += per_sink[name]
                    last_samples[name] = cur
                samples /= max(dt, 0.2)
                self.sink_samples.append((t, per_sink))
                self.series.append((t, req, samples, watches, ticks, packets))

    def _read_records(self):
        """Multiset of received samples keyed by (endpoint, metric, tags, timestamp)."""
        self.received = collections.Counter()
        self.freq = {}
        # (arrival s, timestamp, endpoint, sink, series) of every sample whose record says when
        # it came; the series is (metric, tags).
        self.arrivals = []
        sinks = os.path.join(self.path, "sinks")
        for name in sorted(os.listdir(sinks)):
            p = os.path.join(sinks, name, "records.jsonl")
            if not os.path.exists(p):
                continue
            with open(p) as f:
                for line in f:
                    m = RECORD_RE.search(line)
                    if not m:
                        continue
                    ep, freq, metric, tags, ts = m.groups()
                    self.received[(ep, metric, tags, int(ts))] += 1
                    r = RECEIVED_RE.search(line)
                    if r:
                        self.arrivals.append((int(r.group(1)) / 1000.0, int(ts), ep, name,
                                              (metric, tags)))
                    self.freq[(ep, metric, tags)] = int(freq)
        by_series = collections.defaultdict(list)
        for (ep, metric, tags, ts) in self.received:
            by_series[(ep, metric, tags)].append(ts)
        # A missing point is a gap in a series' regular timestamps; it counts where it belongs.
        # Some series come and go by themselves (the top processes of a host): a metric with
        # gaps during the steady scenario, where nothing fails, is left out of the count.
        gaps = []  # (metric, missing timestamp)
        for key, stamps in by_series.items():
            freq = self.freq.get(key, 0)
            if freq <= 0 or len(stamps) < 2:
                continue
            stamps.sort()
            for a, b in zip(stamps, stamps[1:]):
                gap = int(round((b - a) / freq)) - 1
                gaps += [(key[1], a + k * freq) for k in range(1, gap + 1)]
        steady = self.windows.get("steady")
        self.volatile = sorted({m for m, ts in gaps
                                if steady and steady["end"] and steady["start"] <= ts < steady["end"]})
        self.missing = [ts for m, ts in gaps if m not in self.volatile]

    def _read_agent_stats(self):
        self.put_total = None
        p = os.path.join(self.path, "agent-stats.jsonl")
        if not os.path.exists(p):
            return
        total = 0
        answered = 0
        with open(p) as f:
            for line in f:
                try:
                    d = json.loads(line)
                except ValueError:
                    continue
                for k, v in d.get("data", {}).items():
                    if k.startswith("kestrel3.collect.total.data"):
                        total += v
                        answered += 1
        self.put_total = (total, answered)

    def _means(self, lo, hi):
        rows = [r for r in self.series if lo <= r[0] <= hi]
        if not rows:
            return float("nan"), float("nan"), float("nan")
        return (statistics.mean(r[1] for r in rows), statistics.mean(r[2] for r in rows),
                statistics.mean(r[4] for r in rows) / self.clk_tck)

    def baseline(self):
        """Mean ZooKeeper requests/s and CPU seconds/s before the agents started (zeros when
        the run has no baseline window)."""
        lo, hi = self.run_marks.get("baseline"), self.run_marks.get("backend")
        if lo is None or hi is None:
            return 0.0, 0.0
        zk, _, cpu = self._means(lo + 2, hi)
        return zk, cpu

    def steady(self):
        """Steady state, from the steady scenario (else the whole run): ZooKeeper requests/s
        of the agents (baseline taken off), back-end samples/s, and the ZooKeeper CPU seconds
        per 1,000 agent requests (the CPU above the baseline divided by those requests)."""
        w = self.windows.get("steady")
        lo, hi = (w["start"], w["end"]) if w and w["end"] else (self.series[0][0], self.series[-1][0])
        zk, samples, cpu = self._means(lo, hi)
        base_zk, base_cpu = self.baseline()
        agents_zk = zk - base_zk
        cpu_per_k = (cpu - base_cpu) / agents_zk * 1000 if agents_zk > 0 else float("nan")
        return agents_zk, samples, cpu_per_k

    def scenario_row(self, name):
        w = self.windows[name]
        lo, hi = w["start"], w["end"] or self.series[-1][0]
        rows = [r for r in self.series if lo <= r[0] <= hi]
        zk_steady, samples_steady, _ = self.steady()
        base_zk, _ = self.baseline()
        zk = [max(0.0, r[1] - base_zk) for r in rows] or [float("nan")]
        samples = [r[2] for r in rows] or [float("nan")]
        last_action = w["actions"][-1][0] if w["actions"] else lo
        converge = self._converge(last_action, hi, zk_steady + base_zk, samples_steady)
        dups = sum(c - 1 for (ep, m, tg, ts), c in self.received.items() if c > 1 and lo <= ts < hi)
        lost = sum(1 for ts in self.missing if lo <= ts < hi)
        sessions = sum(1 for t in self.sids_first_seen.values() if lo < t <= hi)
        watches_min = min((r[3] for r in rows), default=0)
        # What the back end sees from the scenario's start until the next one starts (or the
        # run ends: the drain), averaged over one collection period, as samples come in bursts.
        after = self._next_start(name)
        period_means = self._period_means(lo, after)
        settled = self._settled(last_action, after, samples_steady)
        return {
            "scenario": name,
            "zk_peak_per_agent": max(zk) / self.n,
            "zk_mean_per_agent": statistics.mean(zk) / self.n,
            "zk_peak_steady": max(zk) / zk_steady if zk_steady else float("nan"),
            "converge_s": converge,
            "samples_peak": max(samples),
            "samples_peak_steady": max(samples) / samples_steady if samples_steady else float("nan"),
            "lost": lost,
            "duplicated": dups,
            "sessions_new": sessions,
            "watches_min": watches_min,
            "samples_period_peak_steady": (max(period_means) / samples_steady
                                           if period_means and samples_steady else float("nan")),
            "settled_s": settled,
            "seconds": hi - lo,
        }

    def _next_start(self, name):
        names = list(self.windows)
        i = names.index(name)
        if i + 1 < len(names):
            return self.windows[names[i + 1]]["start"]
        return self.series[-1][0]

    def _period(self):
        return max(SMOOTH_S, int(round(60 * float(self.env.get("factor", "1")))))

    def _period_means(self, lo, hi):
        """Back-end samples/s averaged over the collection period ending at each second of
        [lo, hi] (from lo + one period on, so that each mean lies within the range)."""
        period = self._period()
        rows = [r for r in self.series if lo <= r[0] <= hi]
        return [statistics.mean(r[2] for r in rows[i - period + 1:i + 1])
                for i in range(period - 1, len(rows))]

    def _settled(self, since, until, samples_steady):
        """Seconds from `since` until the back end's samples/s (one period's mean) stay within
        SETTLE_BAND of the steady mean up to `until`: the resend backlog has drained. None when
        they are still above it at `until`."""
        period = self._period()
        rows = [r for r in self.series if since - period <= r[0] <= until]
        settled_at = None
        for i, r in enumerate(rows):
            if r[0] < since:
                continue
            mean = statistics.mean(x[2] for x in rows[max(0, i - period + 1):i + 1])
            if mean <= SETTLE_BAND * samples_steady:
                if settled_at is None:
                    settled_at = r[0]
            else:
                settled_at = None
        return None if settled_at is None else settled_at - since

    def new_instance_share(self, name="transfer_added"):
        """For the scenario that registers a transfer instance: the share of the samples the
        new instance received in the scenario's last collection period, against its fair share
        (all samples / number of transfer instances); nothing when the run lacks it."""
        w = self.windows.get(name)
        if not w or not w["actions"] or not w["end"]:
            return None
        new = w["actions"][0][1].split()[0]
        lo = w["end"] - self._period()
        totals = collections.Counter()
        for t, per_sink in self.sink_samples:
            if lo < t <= w["end"]:
                totals.update(per_sink)
        total = sum(totals.values())
        if not total or len(totals) < 2:
            return None
        return new, totals[new] / (total / len(totals))

    def instance_change(self, name="transfer_added"):
        """For the scenario that registers an instance: ZooKeeper requests per agent above the
        mean of the CHANGE_BEFORE_S seconds before the change, in all over CHANGE_AFTER_S
        seconds after it, and per second over the busiest stretch of each of CHANGE_WINDOWS_S;
        nothing when the run lacks it."""
        w = self.windows.get(name)
        if not w or not w["actions"]:
            return None
        at = w["actions"][0][0]
        end = min(w["end"] or self.series[-1][0], at + CHANGE_AFTER_S)
        before = [r[1] for r in self.series if at - CHANGE_BEFORE_S <= r[0] < at]
        after = [r for r in self.series if at <= r[0] <= end]
        if not before or len(after) < max(CHANGE_WINDOWS_S):
            return None
        pre = statistics.mean(before)
        extra = sum(r[1] - pre for r in after) / self.n
        busiest = {}
        for width in CHANGE_WINDOWS_S:
            means = [statistics.mean(r[1] for r in after[i:i + width])
                     for i in range(len(after) - width + 1)]
            busiest[width] = (max(means) - pre) / self.n
        return {"extra_per_agent": extra, "after_s": end - at, "busiest": busiest}

    def frozen(self, name="transfer_frozen"):
        """For the scenario that freezes a transfer instance: the agents it served in the
        collection period before the freeze, how soon each delivered through another instance,
        their samples' delay (arrival - timestamp) against the other agents', and the back end's
        busiest FROZEN_PEAK_S after the resume against the steady mean; nothing when the run
        lacks it or its records carry no arrival times."""
        w = self.windows.get(name)
        acts = dict((what.split()[-1], (t, what.split()[0])) for t, what in (w or {}).get("actions", []))
        if not w or "frozen" not in acts or "resumed" not in acts or not self.arrivals:
            return None
        frozen_at, sink = acts["frozen"]
        resumed_at = acts["resumed"][0]
        end = self._next_start(name)
        period = self._period()
        affected = {ep for t, ts, ep, sk, _ in self.arrivals
                    if sk == sink and frozen_at - period <= t < frozen_at}
        moved = {}
        for t, ts, ep, sk, _ in sorted(self.arrivals):
            if ep in affected and sk != sink and t >= frozen_at and ep not in moved:
                moved[ep] = t - frozen_at
        # A sample's delay: its first arrival, for the samples taken while the instance was
        # frozen (and one period after it, whose batches met the resume).
        first = {}
        for t, ts, ep, sk, series in self.arrivals:
            if frozen_at <= ts < resumed_at + period:
                key = (ep, series, ts)
                if key not in first or t < first[key]:
                    first[key] = t
        delay_aff = sorted(t - key[2] for key, t in first.items() if key[0] in affected)
        delay_rest = sorted(t - key[2] for key, t in first.items() if key[0] not in affected)
        rows = [r for r in self.series if resumed_at <= r[0] <= end]
        peak = max((statistics.mean(r[2] for r in rows[i:i + FROZEN_PEAK_S])
                    for i in range(max(0, len(rows) - FROZEN_PEAK_S + 1))), default=float("nan"))
        _, samples_steady, _ = self.steady()
        pct = lambda xs, q: xs[min(len(xs) - 1, int(q * len(xs)))] if xs else float("nan")  # noqa: E731
        return {
            "sink": sink, "affected": len(affected),
            "moved_in_time": sum(1 for d in moved.values() if d <= FROZEN_MOVE_S),
            "moved": len(moved), "move_p50": pct(sorted(moved.values()), 0.5),
            "move_max": max(moved.values(), default=float("nan")),
            "delay_p50": pct(delay_aff, 0.5), "delay_p99": pct(delay_aff, 0.99),
            "delay_max": delay_aff[-1] if delay_aff else float("nan"),
            "rest_p99": pct(delay_rest, 0.99),
            "peak_steady": peak / samples_steady if samples_steady else float("nan"),
            "after_resume_at_sink": sum(1 for t, _, _, sk, _ in self.arrivals
                                        if sk == sink and t >= resumed_at),
        }

    def refresh_reads_per_agent(self):
        """Reads/s of one agent's name refresh in this run: a listing per service and a read
        per instance every REFRESH_S seconds, at the instances the run starts with."""
        instances = int(self.env.get("sinks_transfer", 0)) + int(self.env.get("sinks_heartbeat", 0))
        return (2 + instances) / REFRESH_S

    def _converge(self, since, until, zk_steady, samples_steady):
        """Seconds from `since` until ZooKeeper requests/s stay within the band of the steady
        mean, every agent has its two watches again and the back end's samples/s (averaged
        over one collection period, as they come in bursts) are within the band too, for
        CONVERGE_HOLD_S seconds; None when that does not happen before `until`."""
        expected = 2 * self.n
        period = max(SMOOTH_S, int(round(60 * float(self.env.get("factor", "1")))))
        rows = [r for r in self.series if since - period <= r[0] <= until]
        start = None
        for i, (t, _, _, watches, _, _) in enumerate(rows):
            if t < since:
                continue
            zk = statistics.mean(r[1] for r in rows[max(0, i - SMOOTH_S + 1):i + 1])
            samples = statistics.mean(r[2] for r in rows[max(0, i - period + 1):i + 1])
            ok = (zk <= CONVERGE_BAND * zk_steady and watches >= expected
                  and samples <= CONVERGE_BAND * samples_steady)
            if ok and start is None:
                start = t
            elif not ok:
                start = None
            if start is not None and t - start >= CONVERGE_HOLD_S:
                return start - since
        return None


def fmt(v, digits=2):
    if v is None:
        return "never"
    if isinstance(v, float):
        if math.isnan(v):
            return "-"
        return ("%%.%df" % digits) % v
    return str(v)


COLUMNS = [
    ("scenario", "scenario", 0),
    ("zk_peak_per_agent", "ZK req/s/agent peak", 3),
    ("zk_mean_per_agent", "ZK req/s/agent mean", 3),
    ("zk_peak_steady", "ZK peak/steady", 1),
    ("converge_s", "converge s", 0),
    ("samples_peak", "samples/s peak", 0),
    ("samples_peak_steady", "samples peak/steady", 1),
    ("lost", "lost", 0),
    ("duplicated", "duplicated", 0),
    ("sessions_new", "new ZK sessions", 0),
    ("watches_min", "watches min", 0),
    ("samples_period_peak_steady", "samples 60 s peak/steady", 1),
    ("settled_s", "back end settled s", 0),
]


def table(run):
    rows = [run.scenario_row(name) for name in run.windows]
    out = ["| " + " | ".join(c[1] for c in COLUMNS) + " |",
           "|" + "|".join("---" for _ in COLUMNS) + "|"]
    for r in rows:
        out.append("| " + " | ".join(fmt(r[k], d) if k not in ("converge_s", "settled_s")
                                     or r[k] is None else "%.0f" % r[k]
                                     for k, _, d in COLUMNS) + " |")
    return rows, "\n".join(out)


def extrapolation(run, rows):
    zk_steady, samples_steady, cpu_per_k = run.steady()
    base_zk, base_cpu = run.baseline()
    per_agent = zk_steady / run.n
    lines = ["Extrapolation to %d agents (model: bench/fleet/MODEL.md)" % TARGET_AGENTS,
             "- measured: %.3f ZooKeeper requests/s per agent in steady state, %.2f back-end "
             "samples/s per agent, %.3f ZooKeeper CPU seconds per 1,000 agent requests "
             "(ensemble without agents: %.1f requests/s, %.2f cores)"
             % (per_agent, samples_steady / run.n, cpu_per_k, base_zk, base_cpu)]
    lines.append("| scenario | ensemble req/s at %d | ZK cores needed |" % TARGET_AGENTS)
    lines.append("|---|---|---|")
    cores = lambda req: base_cpu + req * cpu_per_k / 1000  # noqa: E731
    req = per_agent * TARGET_AGENTS
    lines.append("| steady (mean) | %.0f | %.1f |" % (req, cores(req)))
    for r in rows:
        req = r["zk_peak_per_agent"] * TARGET_AGENTS
        lines.append("| %s (peak) | %.0f | %.1f |" % (r["scenario"], req, cores(req)))
    change = run.instance_change()
    if change:
        lines.append("")
        lines += change_lines(run, change)
    return "\n".join(lines)


def change_lines(run, change):
    """One instance change against the steady refresh reads, both of this run's fleet and of
    the fleet of TARGET_AGENTS agents with TARGET_INSTANCES: peak reads/s = refresh reads/s +
    the burst above the rate before the change (the busiest stretch), as a multiple of the
    refresh reads/s."""
    own = run.refresh_reads_per_agent()
    target = (2 + sum(TARGET_INSTANCES)) / REFRESH_S
    out = ["One instance change (transfer_added): %.2f ZooKeeper requests per agent above the "
           "rate before it over the %.0f s after it; the busiest stretch above that rate, per "
           "agent: %s" % (change["extra_per_agent"], change["after_s"], ", ".join(
               "%.3f/s over %d s" % (b, w) for w, b in sorted(change["busiest"].items()))),
           "| refresh reads/s compared with | refresh reads per agent per %d s | refresh reads/s "
           "at %d | burst | peak reads/s at %d (refresh + burst) | peak / refresh |"
           % (REFRESH_S, TARGET_AGENTS, TARGET_AGENTS),
           "|---|---|---|---|---|---|"]
    fleets = [("this run's fleet (%s + %s instances)" % (run.env.get("sinks_transfer"),
                                                         run.env.get("sinks_heartbeat")), own),
              ("the planned fleet (%d + %d instances)" % TARGET_INSTANCES, target)]
    for label, refresh in fleets:
        for width, burst in sorted(change["busiest"].items()):
            out.append("| %s | %.0f | %.0f | busiest %d s: %.0f/s | %.0f | %.2f |" % (
                label, refresh * REFRESH_S, refresh * TARGET_AGENTS, width,
                burst * TARGET_AGENTS, (refresh + burst) * TARGET_AGENTS,
                (refresh + burst) / refresh))
    return out


def overall(run):
    total_received = sum(run.received.values())
    distinct = len(run.received)
    s = "Samples received %d (distinct keys %d, duplicate copies %d, gaps %d)" % (
        total_received, distinct, total_received - distinct, len(run.missing))
    if run.volatile:
        s += "; series left out of the gap count (gaps while steady): %s" % " ".join(run.volatile)
    if run.put_total:
        s += "; agents report %d put (%d of %d agents answered)" % (
            run.put_total[0], run.put_total[1], run.n)
    fr = run.frozen()
    if fr:
        s += ("\n\nFrozen transfer instance %s: %d agents sent to it in the period before the "
              "freeze; %d of them delivered through another instance within %d s of the freeze "
              "(%d in all; after %.1f s at the median, %.1f s at most). Delay (arrival - "
              "timestamp) of their samples taken while it was frozen: p50 %.1f s, p99 %.1f s, "
              "max %.1f s (the other agents: p99 %.1f s). Back end after the resume: busiest "
              "%d s %.2f x steady; the instance took %d samples after it resumed"
              % (fr["sink"], fr["affected"], fr["moved_in_time"], FROZEN_MOVE_S, fr["moved"],
                 fr["move_p50"], fr["move_max"], fr["delay_p50"], fr["delay_p99"],
                 fr["delay_max"], fr["rest_p99"], FROZEN_PEAK_S, fr["peak_steady"],
                 fr["after_resume_at_sink"]))
    share = run.new_instance_share()
    if share:
        s += ("\n\nNew transfer instance %s: %.0f%% of its fair share of the samples in the "
              "last %d s of transfer_added" % (share[0], 100 * share[1], run._period()))
    return s


def plot(runs, name, out_dir):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, (ax1, ax2) = plt.subplots(2, 1, figsize=(10, 6), sharex=True)
    colours = ["tab:blue", "tab:orange"]
    for run, colour in zip(runs, colours):
        if name not in run.windows:
            continue
        w = run.windows[name]
        lo, hi = w["start"], w["end"] or run.series[-1][0]
        rows = [r for r in run.series if lo - 5 <= r[0] <= hi]
        xs = [r[0] - lo for r in rows]
        ax1.plot(xs, [r[1] for r in rows], color=colour, lw=1, label=run.label)
        ax2.plot(xs, [r[2] for r in rows], color=colour, lw=1, label=run.label)
        for t, what in w["actions"]:
            for ax in (ax1, ax2):
                ax.axvline(t - lo, color=colour, ls=":", lw=0.8)
            ax1.annotate(what, (t - lo, 1), xycoords=("data", "axes fraction"), fontsize=6,
                         rotation=90, va="top", color=colour)
    ax1.set_ylabel("ZooKeeper requests/s\n(ensemble)")
    ax2.set_ylabel("back-end samples/s")
    ax2.set_xlabel("seconds since the scenario began")
    ax1.set_title("%s, %s" % (name, ", ".join("%s N=%d" % (r.label, r.n) for r in runs)))
    ax1.legend(fontsize=7, loc="upper right")
    fig.tight_layout()
    path = os.path.join(out_dir, "%s.png" % name)
    fig.savefig(path, dpi=90)
    plt.close(fig)
    return path


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--no-plots", action="store_true", help="tables only (no matplotlib)")
    ap.add_argument("runs", nargs="+")
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    runs = [Run(p) for p in a.runs]
    text = []
    for run in runs:
        rows, tab = table(run)
        text.append("## %s: N=%d, factor %s, ZooKeeper tick %s ms, %s transfer + %s heartbeat "
                    "sinks, overlay %s" % (run.label, run.n, run.env.get("factor"),
                                           run.env.get("zk_tick_ms"), run.env.get("sinks_transfer"),
                                           run.env.get("sinks_heartbeat"), run.env.get("overlay")))
        text.append("")
        text.append(tab)
        text.append("")
        text.append(overall(run))
        text.append("")
        text.append(extrapolation(run, rows))
        text.append("")
        with open(os.path.join(a.out, "rows-%s.json" % os.path.basename(run.path.rstrip("/"))),
                  "w") as f:
            json.dump(rows, f, indent=1)
    names = []
    for run in runs:
        names += [n for n in run.windows if n not in names]
    for name in names if not a.no_plots else []:
        text.append("![%s](%s)" % (name, os.path.basename(plot(runs, name, a.out))))
    with open(os.path.join(a.out, "report.md"), "w") as f:
        f.write("\n".join(text) + "\n")
    print("\n".join(text))


if __name__ == "__main__":
    main()
