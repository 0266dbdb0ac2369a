#!/usr/bin/env python3
"""The loopback comparison's runs and its report; bench/compare/run.sh starts
it (inside a network namespace of its own when it can) and bounds it.

Every workload is a server process pinned to the first quarter of the CPUs
this process may use and client processes pinned to the rest, each under
timeout(1). The clients are the programs of bench/net and bench/compare; each
prints one `result key=value...` line (net_common.cpp) with its own CPU time
and peak memory over the exchanges and the server's (--peer-pid), and the
kernel's UDP and TCP counters around them (--snmp). Where many clients share
one server (W3, W5) the server's CPU time comes from the server itself
(--cpu-file, read on SIGUSR1), to the microsecond."""

import argparse
import datetime
import os
import re
import signal
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MIB = 1 << 20
# W3's client counts, and the one the targets and W5 are read at.
W3_COUNTS = (1, 2, 4, 8, 16, 32, 64)
W3_AT = 32
# Host threads that answer for blockwire's default and fast rows.
ANSWER_THREADS = 4
# The low-latency rows' BusyPollUs, on both sides.
BUSY_POLL_US = 50

# name in the tables, program, arguments of both sides, the server's own, the
# workloads it runs.
SYSTEMS = {
    "bw": ("blockwire default", "net/bw_bench", [], ["--workers", str(ANSWER_THREADS)],
           "W1 W2 W3 W5 idle"),
    "bw1": ("blockwire default, 1 answering thread", "net/bw_bench", [], ["--workers", "1"],
            "W3"),
    "bwin": ("blockwire default, answers in the callback", "net/bw_bench", [],
             ["--answer-inside"], "W1 W3"),
    "bwtake": ("blockwire default, %d host threads taking" % ANSWER_THREADS, "net/bw_bench", [],
               ["--take", str(ANSWER_THREADS)], "W1 W3"),
    "bwfast": ("blockwire fast", "net/bw_bench", ["--fast"], ["--workers", str(ANSWER_THREADS)],
               "W1 W2 W3 W5 idle"),
    "bwlow": ("blockwire low latency, %d host threads taking" % ANSWER_THREADS, "net/bw_bench",
              ["--set", "BusyPollUs=%d" % BUSY_POLL_US], ["--take", str(ANSWER_THREADS)],
              "W1 W3 idle"),
    "bwlowin": ("blockwire low latency, answers in the callback", "net/bw_bench",
                ["--set", "BusyPollUs=%d" % BUSY_POLL_US], ["--answer-inside"], "W1 W3"),
    "udp": ("UDP ping-pong", "compare/udp_bench", ["--mode", "pingpong"], [], "W1 W3"),
    "pace": ("pacing loop, blocking", "compare/udp_bench", ["--mode", "pace"], [], "W1 W2"),
    "pacebusy": ("pacing loop, busy-polling", "compare/udp_bench", ["--mode", "pace-busy"], [],
                 "W1 W2"),
    "tcp": ("TCP", "net/tcp_bench", [], [], "W1 W2 W3"),
    "enet": ("ENet", "net/enet_bench", [], [], "W1 W2 W3"),
    "zmq": ("ZeroMQ REQ/REP", "compare/zmq_bench", [], [], "W1 W2 W3"),
}
PORTS = {"bw": 2900, "bw1": 2900, "bwin": 2900, "bwtake": 2900, "bwfast": 2900, "bwlow": 2900,
         "bwlowin": 2900, "udp": 2930,
         "pace": 2930, "pacebusy": 2930, "tcp": 2910, "enet": 2920, "zmq": 2940}
IS_BW = ("bw", "bw1", "bwin", "bwtake", "bwfast", "bwlow", "bwlowin")

# How each server answers, as its program does it (the header comment of each
# program says the same).
_BW_QUEUE = ("the library's own threads receive and send; the callback, on the library's "
             "delivery thread, copies each message into a queue and returns, and %s")
MODELS = {
    "bw": _BW_QUEUE % ("%d host threads take it from there and answer with "
                                   "SendFromServer" % ANSWER_THREADS),
    "bw1": _BW_QUEUE % "one host thread takes it from there and answers with SendFromServer",
    "bwin": "the library's own threads receive and send; the callback, on the library's "
            "delivery thread, answers with SendFromServer before it returns (one host thread "
            "waits, only to tell the clients of a refused answer with an ERR reply)",
    "bwtake": "the library's I/O thread receives and sends; no callback and no delivery "
              "thread: %d host threads wait in blockwire_server_take, and each takes the next "
              "message and answers it with SendFromServer" % ANSWER_THREADS,
    "bwfast": _BW_QUEUE % ("%d host threads take it from there and answer with "
                                   "SendFromServer" % ANSWER_THREADS),
    "bwlow": "as with 4 host threads taking, and BusyPollUs=%d on both sides: after traffic "
             "the loop looks at its sockets, and the threads waiting for a message watch, for "
             "up to %d µs before they sleep" % (BUSY_POLL_US, BUSY_POLL_US),
    "bwlowin": "as answering in the callback, and BusyPollUs=%d on both sides (the delivery "
               "thread watches as long)" % BUSY_POLL_US,
    "udp": "one thread, one socket: a blocking recvfrom, then sendto back to the sender; the "
           "clients in turn",
    "pace": "one thread, one socket, one client at a time, blocking receives",
    "pacebusy": "one thread, one socket, one client at a time, spinning on non-blocking receives",
    "tcp": "a thread per connection, blocking in recv and answering with one send; the main "
           "thread accepts (poll on the listening socket, 50 ms)",
    "enet": "one thread, one ENet host on one UDP socket: a loop of enet_host_service (it waits "
            "at most 1 ms and returns one event), each request answered and flushed at once",
    "zmq": "one thread on one REP socket, receiving and answering the clients in turn; "
           "ZeroMQ's I/O thread (one, the default) moves the bytes of all TCP connections",
}

started = []  # every Popen of this run (timeout's process), for the clean-up
t_begin = time.time()


def say(text):
    print("[%4ds] %s" % (time.time() - t_begin, text), file=sys.stderr, flush=True)


def now_ms():
    return int(time.time() * 1000)


def cpu_list(cpus):
    return ",".join(str(c) for c in cpus)


def proc_cpu(pid):
    """User plus system seconds of a process, all its threads, in ticks of
    10 ms; None when gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return None


def proc_status_kb(pid, key):
    """A number of /proc/PID/status (kB for the sizes; Threads is a count)."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def mem_available_kb():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1])
    return 0


def snmp():
    """This namespace's UDP and TCP counters, as {"Udp.OutDatagrams": n, ...}."""
    out = {}
    with open("/proc/net/snmp") as f:
        lines = f.read().splitlines()
    for names, values in zip(lines[0::2], lines[1::2]):
        n, v = names.split(), values.split()
        for key, val in zip(n[1:], v[1:]):
            out[n[0].rstrip(":") + "." + key] = int(val)
    return out


def parse_result(path):
    """The result line of a client as a dict (numbers as floats), or None."""
    try:
        with open(path) as f:
            for line in f:
                if line.startswith("result "):
                    d = {}
                    for word in line.split()[1:]:
                        k, _, v = word.partition("=")
                        try:
                            d[k] = float(v)
                        except ValueError:
                            d[k] = v
                    return d
    except OSError:
        pass
    return None


def has_result(path):
    try:
        with open(path) as f:
            return "\nresult " in "\n" + f.read()
    except OSError:
        return False


def last_line(path):
    try:
        with open(path) as f:
            lines = [x.strip() for x in f if x.strip()]
        return lines[-1] if lines else "nothing printed"
    except OSError:
        return "no output"


def read_probe(path):
    """A server's --cpu-file: (readings so far, user plus system seconds)."""
    try:
        with open(path) as f:
            n, user, system = f.read().split()
        return int(n), float(user) + float(system)
    except (OSError, ValueError):
        return None


class Server:
    def __init__(self, p, pid, d):
        self.p, self.pid, self.dir = p, pid, d
        self.cpu_file = os.path.join(d, "server.cpu")

    def cpu(self):
        """(seconds from the server's own probe or None, seconds from
        /proc/PID/stat or None), now."""
        ticks = proc_cpu(self.pid)
        first = read_probe(self.cpu_file)
        if first is None:
            return None, ticks
        try:
            os.kill(self.pid, signal.SIGUSR1)
        except OSError:
            return None, ticks
        give_up = time.time() + 2
        while time.time() < give_up:
            r = read_probe(self.cpu_file)
            if r and r[0] > first[0]:
                return r[1], ticks
            time.sleep(0.001)
        return None, ticks


def cpu_used(a, b):
    """CPU seconds between two Server.cpu readings, and whether they are the
    probe's (to the microsecond) rather than ticks."""
    if a[0] is not None and b[0] is not None:
        return b[0] - a[0], True
    if a[1] is not None and b[1] is not None:
        return b[1] - a[1], False
    return None, False


class Run:
    def __init__(self, args):
        self.a = args
        self.bin = os.path.join(args.build, "bench")
        allowed = sorted(os.sched_getaffinity(0))
        q = max(1, len(allowed) // 4)
        self.server_cpus = cpu_list(allowed[:q])
        self.client_cpus = cpu_list(allowed[q:] if len(allowed) > 1 else allowed)
        self.work = tempfile.mkdtemp(prefix="bw-compare.")
        # The server's own address; clients of blockwire each have theirs.
        self.server_host = "127.0.0.1" if args.namespace else "127.0.0.2"
        quick = args.quick
        self.reps = 1 if quick else 3
        self.w1_count = 2000 if quick else 20000
        self.w2 = [(MIB, 10 if quick else 50), (16 * MIB, 2 if quick else 5)]
        # Fewer round trips each where many clients share the server, so that
        # the sweep stays short; the repetitions only at W3_AT, where the
        # targets are read.
        self.w3_rounds = {n: (300 if quick else 2000) // (2 if n > W3_AT else 1)
                          for n in W3_COUNTS}
        self.w3_reps = {n: self.reps if n == W3_AT else 1 for n in W3_COUNTS}
        self.w5_total = 200 if quick else 1000
        self.idle_seconds = 3 if quick else 10
        self.stop_at = t_begin + args.budget
        self.results = {}  # (sys, workload) -> list of per-repetition dicts or an error text
        self.notes = []
        self.w5_info = {}

    def late(self):
        """Why no more workloads start: the run's own time bound is near."""
        if time.time() < self.stop_at:
            return None
        return "not run: the run's time bound (%d s) was near" % self.a.budget

    # ---- processes -------------------------------------------------------------

    def spawn(self, cmd, cpus, limit, out, err=None):
        full = ["taskset", "-c", cpus, "timeout", "-k", "5", str(limit)] + cmd
        with open(out, "w") as fo, open(err or out + ".err", "w") as fe:
            p = subprocess.Popen(full, stdout=fo, stderr=fe, stdin=subprocess.DEVNULL)
        started.append(p)
        return p

    def available(self, sys_key):
        return os.access(os.path.join(self.bin, SYSTEMS[sys_key][1]), os.X_OK)

    def server_args(self, s, d):
        prog = os.path.join(self.bin, SYSTEMS[s][1])
        addr = "%s:%d" % (self.server_host, PORTS[s])
        args = [prog, "server", "--listen", addr] + SYSTEMS[s][2] + SYSTEMS[s][3]
        if s in IS_BW:
            args += ["--dir", d, "--sockets", "3"]
        return args

    def client_args(self, s, d, index, sockets):
        prog = os.path.join(self.bin, SYSTEMS[s][1])
        args = [prog, "client", "--server", "%s:%d" % (self.server_host, PORTS[s]),
                "--label", s] + SYSTEMS[s][2]
        if s in IS_BW:
            # Each blockwire client on an address of its own, so that all bind
            # the same low ports (127.0.0.0/8 is all loopback).
            host = "127.0.%d.%d" % (1 + index // 250, 1 + index % 250)
            os.makedirs(d, exist_ok=True)
            args += ["--dir", d, "--listen", host + ":2000", "--sockets", str(sockets)]
        return args

    def start_server(self, s, tag):
        d = os.path.join(self.work, tag)
        os.makedirs(os.path.join(d, "s"), exist_ok=True)
        pidf = os.path.join(d, "server.pid")
        log = os.path.join(d, "server.log")
        cmd = self.server_args(s, os.path.join(d, "s")) + [
            "--seconds", "880", "--pid-file", pidf, "--cpu-file", os.path.join(d, "server.cpu")]
        p = self.spawn(cmd, self.server_cpus, 900, log, log)
        for _ in range(100):
            if os.path.exists(pidf) and os.path.getsize(pidf) > 0:
                with open(log) as f:
                    if "ready" in f.read():
                        with open(pidf) as f:
                            return Server(p, int(f.read().strip()), d)
            if p.poll() is not None:
                break
            time.sleep(0.1)
        self.stop(p)
        raise RuntimeError("server did not start: " + last_line(log))

    def stop(self, p, wait=10):
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)  # timeout passes it on to the program
        try:
            p.wait(wait)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()

    # ---- one client against a fresh server (W1, W2) -------------------------------

    def single(self, s, wl, rep, workload, deadline):
        tag = "%s.%s.%d" % (s, wl, rep)
        try:
            srv = self.start_server(s, tag)
        except RuntimeError as e:
            return str(e)
        try:
            out = os.path.join(srv.dir, "client.out")
            cmd = self.client_args(s, os.path.join(srv.dir, "c"), 0, 3) + workload + [
                "--deadline", str(deadline), "--peer-pid", str(srv.pid),
                "--snmp", "/proc/self/net/snmp"]
            c = self.spawn(cmd, self.client_cpus, deadline + 30, out)
            c.wait()
            r = parse_result(out)
            if r is None:
                return "no result: " + last_line(out + ".err")
            return failure(r) or r
        finally:
            self.stop(srv.p)

    # ---- many clients against one server (W3, W5) ---------------------------------

    def many(self, s, srv, first, n, rounds, deadline):
        """n clients from index `first` on, starting together; the totals."""
        # Time for every client to start (and register) before the common start.
        start_at = now_ms() + (1000 if self.a.quick else 3000) + 20 * n
        clients = []
        for i in range(first, first + n):
            out = os.path.join(srv.dir, "r.%d" % i)
            cmd = self.client_args(s, os.path.join(srv.dir, "c%d" % i), i, 2) + [
                "--workload", "rtt", "--count", str(rounds), "--start-at", str(start_at),
                "--deadline", str(deadline), "--samples", out + ".samples"]
            clients.append((self.spawn(cmd, self.client_cpus, deadline + 40, out), out))
        time.sleep(max(0, (start_at - now_ms()) / 1000 - 0.2))
        cpu0, net0 = srv.cpu(), snmp()
        # The server's readings are taken once every client has printed its
        # result, before they unregister and close, so that they hold the
        # exchanges and not the goodbyes; its threads are counted meanwhile.
        threads = 0
        pending = list(clients)
        while pending:
            threads = max(threads, proc_status_kb(srv.pid, "Threads") or 0)
            pending = [(p, out) for p, out in pending if p.poll() is None and not has_result(out)]
            if pending:
                time.sleep(0.02)
        cpu1, net1 = srv.cpu(), snmp()
        for p, _ in clients:
            p.wait()
        res = [parse_result(out) for _, out in clients]
        missing = [out for (_, out), r in zip(clients, res) if r is None]
        if missing:
            return "%d of %d clients without result: %s" % (
                len(missing), n, last_line(missing[0] + ".err"))
        for r in res:
            if failure(r):
                return failure(r)
        done = sum(r["done"] for r in res)
        span = (max(r["t_end_ms"] for r in res) - min(r["t_start_ms"] for r in res)) / 1000
        samples = []
        for _, out in clients:
            with open(out + ".samples") as f:
                samples += [float(x) / 1000 for x in f if x.strip()]
        samples.sort()
        cpu_s, exact = cpu_used(cpu0, cpu1)
        return {
            "done": done, "rate": done / span if span > 0 else 0,
            "p50_ms": percentile(samples, 0.5), "p99_ms": percentile(samples, 0.99),
            "cpu_c": sum(r["cpu_s"] for r in res) / done,
            "cpu_s": cpu_s / done if cpu_s is not None else None, "cpu_exact": exact,
            "hwm_c": max(r["hwm_kb"] for r in res), "hwm_s": proc_status_kb(srv.pid, "VmHWM"),
            # The probe's own thread (asleep) is not the server's.
            "dgrams": dgrams(s, net0, net1) / done,
            "threads": threads - 1 if cpu0[0] is not None else threads,
            "late_ms": max(r["t_start_ms"] for r in res) - start_at,
        }

    def w3(self, s, n, rep):
        try:
            srv = self.start_server(s, "%s.W3-%d.%d" % (s, n, rep))
        except RuntimeError as e:
            return str(e)
        try:
            return self.many(s, srv, 0, n, self.w3_rounds[n], 40)
        finally:
            self.stop(srv.p)

    def w5(self, s):
        """One server, w5_total registered clients of which W3_AT are active at
        a time: the idle ones stay through all repetitions, each repetition
        brings fresh active ones."""
        idle_n = self.w5_total - W3_AT
        try:
            srv = self.start_server(s, s + ".W5")
        except RuntimeError as e:
            return [str(e)] * self.reps
        idle = []
        try:
            # The memory they take, measured on the first, against what is free.
            free_kb = mem_available_kb()
            idle += self.hold(s, srv.dir, range(0, 1), 900)
            rss = proc_status_kb(idle[0][1], "VmRSS") if idle and idle[0][1] else None
            if not rss:
                return ["the first idle client did not register: " + idle[0][2]] * self.reps
            if rss * idle_n * 2 > free_kb:
                idle_n = max(1, free_kb // (rss * 2))
                self.notes.append("W5 with %d idle clients: memory allows no more" % idle_n)
            for b in range(1, idle_n, 50):
                idle += self.hold(s, srv.dir, range(b, min(idle_n, b + 50)), 900)
            bad = [x for x in idle if not x[1]]
            if bad:
                return ["%d of %d idle clients did not register: %s" % (
                    len(bad), idle_n, bad[0][2])] * self.reps
            rss_all = sum(proc_status_kb(pid, "VmRSS") or 0 for _, pid, _ in idle)
            # What the server spends on the idle ones alone.
            cpu0 = srv.cpu()
            time.sleep(self.idle_seconds)
            used, _ = cpu_used(cpu0, srv.cpu())
            self.w5_info[s] = {"idle": len(idle), "rss_one": rss, "rss_all": rss_all,
                               "free": free_kb, "server_idle_pct":
                               None if used is None else 100 * used / self.idle_seconds}
            out = []
            for rep in range(self.reps):
                say("  %s W5 repetition %d" % (SYSTEMS[s][0], rep + 1))
                out.append(self.many(s, srv, idle_n + rep * W3_AT, W3_AT,
                                     self.w3_rounds[W3_AT], 40))
            return out
        finally:
            for p, _, _ in idle:
                if p.poll() is None:
                    p.send_signal(signal.SIGTERM)
            for p, _, _ in idle:
                self.stop(p, 15)
            self.stop(srv.p)

    def hold(self, s, d, indexes, seconds):
        """Idle registered clients: [(Popen, pid or None, why not)], once each
        has registered or given up."""
        procs = []
        for i in indexes:
            out = os.path.join(d, "idle.%d" % i)
            cmd = self.client_args(s, os.path.join(d, "i%d" % i), i, 2) + ["--hold", str(seconds)]
            procs.append((self.spawn(cmd, self.client_cpus, seconds + 20, out), out))
        res = []
        give_up = time.time() + 30
        for p, out in procs:
            pid = None
            while pid is None and time.time() < give_up and p.poll() is None:
                with open(out) as f:
                    m = re.search(r"registered pid=(\d+)", f.read())
                if m:
                    pid = int(m.group(1))
                else:
                    time.sleep(0.02)
            res.append((p, pid, "" if pid else last_line(out + ".err")))
        return res

    def idle(self, s):
        """A running server and one registered client, no traffic."""
        try:
            srv = self.start_server(s, s + ".idle")
        except RuntimeError as e:
            return str(e)
        held = []
        try:
            held = self.hold(s, srv.dir, [0], self.idle_seconds + 60)
            p, cpid, why = held[0]
            if not cpid:
                return "the client did not register: " + why
            time.sleep(1)
            c0, s0, n0 = proc_cpu(cpid), srv.cpu(), snmp()
            time.sleep(self.idle_seconds)
            c1, s1, n1 = proc_cpu(cpid), srv.cpu(), snmp()
            used, _ = cpu_used(s0, s1)
            return {"client_pct": 100 * (c1 - c0) / self.idle_seconds,
                    "server_pct": None if used is None else 100 * used / self.idle_seconds,
                    "dgrams": dgrams(s, n0, n1),
                    "hwm_c": proc_status_kb(cpid, "VmHWM"),
                    "hwm_s": proc_status_kb(srv.pid, "VmHWM")}
        finally:
            for p, _, _ in held:
                self.stop(p, 15)
            self.stop(srv.p)

    # ---- the whole run ------------------------------------------------------------

    def add(self, s, wl, fn):
        """One repetition of a workload, unless the run's bound is near."""
        why = self.late()
        self.results.setdefault((s, wl), []).append(why if why else fn())

    def run(self):
        systems = [s for s in SYSTEMS if self.available(s)]
        for s in SYSTEMS:
            if s not in systems:
                self.notes.append("%s: not built" % SYSTEMS[s][0])
        say("server on CPUs %s, clients on %s; %d repetition(s)" % (
            self.server_cpus, self.client_cpus, self.reps))

        def runs(wl):
            return [s for s in systems if wl in SYSTEMS[s][4].split()]
        w1 = ["--workload", "rtt", "--count", str(self.w1_count), "--max-seconds", "25"]
        for rep in range(self.reps):
            for s in runs("W1"):
                say("W1 %s, repetition %d" % (SYSTEMS[s][0], rep + 1))
                self.add(s, "W1", lambda: self.single(s, "W1", rep, w1, 40))
        for rep in range(self.reps):
            for s in runs("W2"):
                for size, count in self.w2:
                    wl = "W2-%d" % (size // MIB)
                    say("%s %s, repetition %d" % (wl, SYSTEMS[s][0], rep + 1))
                    args = ["--workload", "bulk", "--size", str(size), "--count", str(count),
                            "--max-seconds", "30"]
                    self.add(s, wl, lambda: self.single(s, wl, rep, args, 60))
        # The sweep, every system at each client count in turn. A system whose
        # run had to be cut at its deadline runs no larger count: each would
        # take as long again.
        cut = {}
        for rep in range(self.reps):
            for n in W3_COUNTS:
                if rep >= self.w3_reps[n]:
                    continue
                for s in runs("W3"):
                    wl = "W3-%d" % n
                    if s in cut:
                        self.results.setdefault((s, wl), []).append(cut[s])
                        continue
                    say("W3 %s, %d clients, repetition %d" % (SYSTEMS[s][0], n, rep + 1))
                    t0 = time.time()
                    self.add(s, wl, lambda: self.w3(s, n, rep))
                    r = self.results[(s, wl)][-1]
                    if isinstance(r, str) and time.time() - t0 > 30:
                        cut[s] = "not run: the %d-client run failed after %.0f s" % (
                            n, time.time() - t0)
        for s in runs("W3"):
            self.results[(s, "W3")] = self.results.get((s, "W3-%d" % W3_AT), [])
        for s in runs("W5"):
            say("W5 %s: %d registered clients" % (SYSTEMS[s][0], self.w5_total))
            self.results[(s, "W5")] = [self.late()] * self.reps if self.late() else self.w5(s)
        for s in runs("idle"):
            say("idle %s: %d s" % (SYSTEMS[s][0], self.idle_seconds))
            self.add(s, "idle", lambda: self.idle(s))
        late = [(s, n) for s in runs("W3") for n in W3_COUNTS
                for r in self.results.get((s, "W3-%d" % n), [])
                if isinstance(r, dict) and r["late_ms"] > 100]
        if late:
            self.notes.append("W3: some clients began over 100 ms after the common start (%s)" %
                              ", ".join("%s at %d" % (SYSTEMS[s][0], n) for s, n in late[:5]))
        return systems


def failure(r):
    """What went wrong in a client's result, or None when every exchange asked
    for was done and right."""
    why = []
    if r.get("failed", 0) > 0:
        why.append("%d failed (statuses %s)" % (r["failed"], r.get("statuses", "?")))
    if r.get("bad", 0) > 0:
        why.append("%d WRONG" % r["bad"])
    if why and r.get("first_error"):
        why.append("first: " + str(r["first_error"]).replace("_", " "))
    if r.get("incomplete", 0) > 0:
        why.append("cut at %.0f s with %d of %d done" % (r["seconds"], r["done"], r["asked"]))
    elif r.get("fatal", 0) > 0:
        why.append("the client stopped there, %d of %d done" % (r["done"], r["asked"]))
    elif r.get("done", 0) + r.get("failed", 0) + r.get("bad", 0) < r.get("asked", 0):
        why.append("time cap: %d of %d done in %.0f s" % (r["done"], r["asked"], r["seconds"]))
    if not why:
        return None
    head = "FAILED: " if r.get("failed", 0) or r.get("bad", 0) else "INCOMPLETE: "
    return head + ", ".join(why)


def dgrams(s, before, after):
    key = "Tcp.OutSegs" if s in ("tcp", "zmq") else "Udp.OutDatagrams"
    return after[key] - before[key]


def percentile(sorted_values, q):
    if not sorted_values:
        return 0
    rank = min(len(sorted_values), max(1, int(-(-q * len(sorted_values) // 1))))
    return sorted_values[rank - 1]


# ---- the report -------------------------------------------------------------------


def num(v):
    """A number with the digits that matter: 1234, 123, 12.3, 1.23, 0.123."""
    if v is None:
        return "?"
    a = abs(v)
    if a >= 100 or a < 0.0005:
        return "{:,.0f}".format(v)
    return "%.1f" % v if a >= 10 else "%.2f" % v if a >= 1 else "%.3f" % v


def med(runs, key):
    """The median of one figure over the repetitions; None when one failed."""
    vals = [r.get(key) for r in runs if isinstance(r, dict)]
    if len(vals) != len(runs) or any(v is None for v in vals):
        return None
    return statistics.median(vals)


def failed_text(runs):
    for r in runs:
        if not isinstance(r, dict):
            return r
    return None


class Footnotes:
    """Failure reasons below a table, one number per distinct reason, so that
    a failed cell stays short and its reason is still there."""

    def __init__(self, unit=""):
        self.unit = unit  # after the list of places: " clients"
        self.texts = []  # [reason, {system: [places]}]

    def mark(self, reason, who, where):
        for k, (text, places) in enumerate(self.texts):
            if text == reason:
                at = places.setdefault(who, [])
                if where not in at:
                    at.append(where)
                return "[%d]" % (k + 1)
        self.texts.append([reason, {who: [where]}])
        return "[%d]" % len(self.texts)

    def lines(self):
        return ["[%d] %s: %s  " % (k + 1, "; ".join(
            "%s (%s%s)" % (who, ", ".join(str(w) for w in at), self.unit)
            for who, at in places.items()), text)
            for k, (text, places) in enumerate(self.texts)]


class Report:
    def __init__(self, run, systems):
        self.r = run
        self.systems = systems
        self.lines = []

    def runs(self, wl):
        return [s for s in self.systems if wl in SYSTEMS[s][4].split()]

    def get(self, s, wl):
        return self.r.results.get((s, wl))

    def m(self, s, wl, key):
        runs = self.get(s, wl)
        return med(runs, key) if runs else None

    def why(self, s, wl):
        """The failure of a workload's runs, or None."""
        runs = self.get(s, wl)
        return failed_text(runs) if runs else None

    def cell(self, s, wl, fmt):
        """fmt(median getter) for a workload, or its failure, or "–"."""
        runs = self.get(s, wl)
        if not runs:
            return "–"
        bad = failed_text(runs)
        if bad:
            return bad
        return fmt(lambda k: med(runs, k))

    def out(self, text=""):
        self.lines.append(text)

    def notes_out(self, notes):
        if notes.texts:
            self.lines += notes.lines()
            self.out()

    def write(self, path, chart, cmdline, load_start):
        a = self.r
        head = cpu_model()
        commit = source_commit(a.a.build)
        self.out("# Loopback comparison, %s" % datetime.date.today().isoformat())
        self.out()
        self.out("- machine: %d CPUs (this run allowed %d), %s, Linux %s, %.0f GiB memory" % (
            os.cpu_count(), len(os.sched_getaffinity(0)), head, os.uname().release,
            mem_total_kb() / MIB))
        self.out("- load average: %s at the start, %s at the end (the machine may be shared)" % (
            load_start, loadavg()))
        self.out("- build: `%s`%s" % (a.a.build, commit))
        self.out("- command: ``%s`` (whole run %d s)" % (cmdline, time.time() - t_begin))
        self.out("- %s; server on CPUs %s (blockwire: 3 sockets), clients on CPUs %s" % (
            "127.0.0.1 in a network namespace of the run's own (its counters hold this "
            "run's traffic only)" if a.a.namespace else
            "the host's loopback (its counters include any other traffic)",
            a.server_cpus, a.client_cpus))
        self.out("- blockwire default and fast answer from %d host threads; fast = "
                 "`SendWindow=1024`, `FastResend=1` in Net.ini; %s, each with fresh processes"
                 % (ANSWER_THREADS, "medians of %d repetitions (W3: at %d clients; one at the "
                    "other counts)" % (a.reps, W3_AT) if a.reps > 1 else
                    "one repetition (--quick)"))
        for n in a.notes:
            self.out("- note: " + n)
        self.out()
        self.out("CPU is user plus system time of the whole process over the exchanges (the "
                 "client's own clock; in W1 and W2 the server's from `/proc/PID/stat`, in ticks "
                 "of 10 ms; in W3, W5 and idle the server's own `getrusage`, read on a signal); "
                 "peak RSS is `VmHWM`; datagrams are the kernel's `Udp.OutDatagrams` of both "
                 "sides (TCP and ZeroMQ: `Tcp.OutSegs`, segments) over the exchanges. Every "
                 "reply is checked (size, sequence number, every byte); a failed or wrong "
                 "exchange shows as FAILED, with its reason, in place of the numbers.")
        self.out()
        self.targets()
        self.models()
        self.w1()
        self.w2()
        self.w3()
        self.w5()
        self.idle()
        if chart:
            self.out("Chart: [%s](%s)" % (os.path.basename(chart), os.path.basename(chart)))
            self.out()
        with open(path, "w") as f:
            f.write("\n".join(self.lines))

    def w1(self):
        self.out("## W1: 64-byte request and reply, %s sequential round trips" % (
            "{:,}".format(self.r.w1_count)))
        self.out()
        self.out("| system | p50 µs | p99 µs | exchanges/s | CPU µs per exchange, client / "
                 "server | peak RSS MiB, client / server | datagrams per exchange |")
        self.out("|---|---|---|---|---|---|---|")
        for s in self.runs("W1"):
            c = self.cell(s, "W1", lambda m: " | ".join([
                num(mul(m("p50_ms"), 1000)), num(mul(m("p99_ms"), 1000)), num(m("rate")),
                pair(per(m("cpu_s"), m("done"), 1e6), per(m("peer0_cpu_s"), m("done"), 1e6)),
                pair(kb_mib(m("hwm_kb")), kb_mib(m("peer0_hwm_kb"))),
                dgram_text(s, m)]))
            self.out("| %s | %s |" % (SYSTEMS[s][0], c))
        self.out()

    def w2(self):
        self.out("## W2: a 100-byte request answered by 1 MiB (%d times) and by 16 MiB (%d times)"
                 % (self.r.w2[0][1], self.r.w2[1][1]))
        self.out()
        self.out("MB/s = 10^6 bytes of reply per second of the exchanges' own time.")
        self.out()
        self.out("| system | 1 MiB MB/s | 16 MiB MB/s | CPU ms per MiB (16 MiB), client / server "
                 "| peak RSS MiB (16 MiB), client / server | datagrams per 16 MiB exchange |")
        self.out("|---|---|---|---|---|---|")
        for s in self.runs("W2"):
            mib = 16

            def big(m):
                n = m("done") * mib if m("done") else None
                return " | ".join([
                    num(m("mb_per_s")),
                    pair(per(m("cpu_s"), n, 1e3), per(m("peer0_cpu_s"), n, 1e3)),
                    pair(kb_mib(m("hwm_kb")), kb_mib(m("peer0_hwm_kb"))),
                    dgram_text(s, m)])
            self.out("| %s | %s | %s |" % (SYSTEMS[s][0],
                                          self.cell(s, "W2-1", lambda m: num(m("mb_per_s"))),
                                          self.cell(s, "W2-16", big)))
        self.out()

    def sweep(self, title, fmt, notes, notes_here):
        """One W3 figure for every system and client count; failures as
        footnotes, listed below the table when notes_here."""
        self.out(title)
        self.out()
        self.out("| system | %s |" % " | ".join(str(n) for n in W3_COUNTS))
        self.out("|---|%s" % ("---|" * len(W3_COUNTS)))
        for s in self.runs("W3"):
            cells = []
            for n in W3_COUNTS:
                wl = "W3-%d" % n
                bad = self.why(s, wl)
                if not self.get(s, wl):
                    cells.append("–")
                elif bad:
                    cells.append(("not run " if bad.startswith("not run") else "failed ") +
                                 notes.mark(bad, SYSTEMS[s][0], n))
                else:
                    cells.append(fmt(lambda k, wl=wl: self.m(s, wl, k)))
            self.out("| %s | %s |" % (SYSTEMS[s][0], " | ".join(cells)))
        self.out()
        if notes_here:
            self.notes_out(notes)

    def w3(self):
        r = self.r
        rounds = sorted(set(r.w3_rounds.values()), reverse=True)
        self.out("## W3: 1 to %d client processes against one server, sequential 64-byte round "
                 "trips each" % W3_COUNTS[-1])
        self.out()
        self.out("Round trips per client: %s. Rate: all exchanges over the time from the first "
                 "client's start to the last one's end. All clients start together; the server's "
                 "CPU is read just before the start and once every client has printed its "
                 "result (before they unregister)." % ", ".join(
                     "{:,} at {}".format(k, ", ".join(str(n) for n in W3_COUNTS
                                                       if r.w3_rounds[n] == k)) for k in rounds))
        self.out()
        # The reasons of failed cells once, below the first table.
        notes = Footnotes(" clients")
        self.sweep("Exchanges per second, by the number of clients:", lambda m: num(m("rate")),
                   notes, True)
        self.sweep("p50 / p99 µs, by the number of clients (failures as above):",
                   lambda m: pair(mul(m("p50_ms"), 1000), mul(m("p99_ms"), 1000)), notes, False)
        self.sweep("Server CPU µs per exchange (user plus system of the server process over the "
                   "exchanges; † from `/proc/PID/stat` in ticks of 10 ms where the server's own "
                   "reading failed), by the number of clients (failures as above):",
                   lambda m: num(mul(m("cpu_s"), 1e6)) + ("" if m("cpu_exact") else " †"),
                   notes, False)
        self.out("At %d clients in detail:" % W3_AT)
        self.out()
        self.out(MANY_HEAD)
        self.out("|---|---|---|---|---|---|")
        for s in self.runs("W3"):
            self.out("| %s | %s |" % (SYSTEMS[s][0], self.cell(s, "W3", self.many_cells(s))))
        self.out()

    def many_cells(self, s):
        return lambda m: " | ".join([
            num(m("rate")), pair(mul(m("p50_ms"), 1000), mul(m("p99_ms"), 1000)),
            pair(mul(m("cpu_c"), 1e6), mul(m("cpu_s"), 1e6)),
            pair(kb_mib(m("hwm_c")), kb_mib(m("hwm_s"))),
            num(m("dgrams")) + (" segments" if s in ("tcp", "zmq") else "")])

    def models(self):
        self.out("## Server models")
        self.out()
        self.out("How each system's server answers, as its program in bench/ does it, and the "
                 "threads its process had (the most seen during the W3 run at that many "
                 "clients, from `/proc/PID/status`; not counting the thread that waits to read "
                 "the server's CPU time, asleep in between).")
        self.out()
        counts = [n for n in (1, W3_AT, W3_COUNTS[-1]) if n in W3_COUNTS]
        self.out("| system | server | threads at %s clients |" % " / ".join(
            str(n) for n in counts))
        self.out("|---|---|---|")
        for s in self.systems:
            if "W3" in SYSTEMS[s][4].split():
                t = " / ".join("?" if self.m(s, "W3-%d" % n, "threads") is None else
                               "%d" % self.m(s, "W3-%d" % n, "threads") for n in counts)
            else:
                t = "– (no W3)"
            self.out("| %s | %s | %s |" % (SYSTEMS[s][0], MODELS[s], t))
        self.out()

    def w5(self):
        r = self.r
        rows = self.runs("W5")
        if not rows:
            return
        self.out("## W5: one server, {:,} registered blockwire clients, {} of them active as in "
                 "W3".format(r.w5_total, W3_AT))
        self.out()
        self.out("The idle clients register first and stay registered through the repetitions; "
                 "each repetition brings %d fresh active clients (so %s are registered while it "
                 "runs). Each client is a process on an address of its own (127.0.x.y, Net.ini "
                 "`LocalHost`)." % (W3_AT, "{:,}".format(r.w5_total)))
        self.out()
        self.out(MANY_HEAD + " rate / W3's | server CPU per exchange / W3's |")
        self.out("|---|---|---|---|---|---|---|---|")
        for s in rows:
            def cells(m, s=s):
                return self.many_cells(s)(m) + " | %s | %s" % (
                    num(ratio(m("rate"), self.m(s, "W3", "rate"))),
                    num(ratio(m("cpu_s"), self.m(s, "W3", "cpu_s"))))
            self.out("| %s | %s |" % (SYSTEMS[s][0], self.cell(s, "W5", cells)))
        self.out()
        for s in rows:
            i = r.w5_info.get(s)
            if i:
                self.out("- %s: %d idle clients, %.1f MiB resident each, %.0f MiB together "
                         "(%.1f GiB were free before); the server with them and no traffic: %s %% "
                         "of one core over %d s" % (
                             SYSTEMS[s][0], i["idle"], i["rss_one"] / 1024, i["rss_all"] / 1024,
                             i["free"] / MIB, num(i["server_idle_pct"]), r.idle_seconds))
        self.out()

    def idle(self):
        rows = self.runs("idle")
        if not rows:
            return
        self.out("## idle: a running server and one registered client, no traffic for %d s"
                 % self.r.idle_seconds)
        self.out()
        self.out("| system | server, %% of one core | client, %% of one core | datagrams in "
                 "%d s | peak RSS MiB, client / server |" % self.r.idle_seconds)
        self.out("|---|---|---|---|---|")
        for s in rows:
            self.out("| %s | %s |" % (SYSTEMS[s][0], self.cell(s, "idle", lambda m: " | ".join([
                num(m("server_pct")), num(m("client_pct")), num(m("dgrams")),
                pair(kb_mib(m("hwm_c")), kb_mib(m("hwm_s")))]))))
        self.out()

    def targets(self):
        """The ratios the results are held to, written down, never asserted."""
        m = self.m
        cols = [s for s in IS_BW if s in self.systems]
        notes = Footnotes()
        rows = []
        at = "W3-%d" % W3_AT

        def row(text, wls, fn, want=None, only=None):
            """wls: the workloads of the blockwire side the ratio needs; a
            column whose system does not run them, or is not in `only`,
            shows "–"."""
            cells = []
            for s in cols:
                if (only and s not in only) or not all(self.get(s, wl) for wl in wls):
                    cells.append("–")
                    continue
                v = fn(s)
                bad = next((self.why(s, wl) for wl in wls if self.why(s, wl)), None)
                if v is None and bad:
                    where = "W3 at %d clients" % W3_AT if wls[0] == at else wls[0]
                    cells.append("failed " + notes.mark(bad, SYSTEMS[s][0], where))
                elif v is None or want is None:
                    cells.append(num(v))
                else:
                    cells.append("%s (%s)" % (num(v), "met" if want(v) else "**not met**"))
            rows.append("| %s | %s |" % (text, " | ".join(cells)))

        def against(wl, key, other, scale=1.0):
            return lambda s: ratio(m(s, wl, key), mul(m(other, wl, key), scale))

        row("W1 p50 / TCP's p50, at most 1.1 (answered from host threads)", ["W1"],
            against("W1", "p50_ms", "tcp"), lambda v: v <= 1.1,
            only=("bw", "bwtake", "bwfast", "bwlow"))
        row("W1 p50 / TCP's p50, at most 1 (answered in the callback)", ["W1"],
            against("W1", "p50_ms", "tcp"), lambda v: v <= 1, only=("bwin", "bwlowin"))
        row("W1 p50 / ZeroMQ's p50, at most 1", ["W1"], against("W1", "p50_ms", "zmq"),
            lambda v: v <= 1)
        row("W2 16 MiB MB/s / the blocking pacing loop's, at least 1 (default settings)",
            ["W2-16"], against("W2-16", "mb_per_s", "pace"), lambda v: v >= 1, only=("bw",))
        row("W2 16 MiB MB/s / ENet's, at least 2 (fast settings)",
            ["W2-16"], against("W2-16", "mb_per_s", "enet"), lambda v: v >= 2, only=("bwfast",))
        for other, name, bound in (("tcp", "TCP's", 0.5), ("enet", "ENet's", 1),
                                   ("zmq", "ZeroMQ's", 1)):
            row("W3 rate at %d clients / %s, at least %g" % (W3_AT, name, bound), [at],
                against(at, "rate", other), lambda v, b=bound: v >= b)
        row("W3 rate at %d clients / 0.6 × UDP ping-pong's, at least 1" % W3_AT, [at],
            against(at, "rate", "udp", 0.6), lambda v: v >= 1)
        row("W3 server CPU per exchange at %d clients / TCP's, at most 2" % W3_AT, [at],
            against(at, "cpu_s", "tcp"), lambda v: v <= 2)
        row("W5 rate / W3's, at least 0.8", ["W5", "W3"],
            lambda s: ratio(m(s, "W5", "rate"), m(s, "W3", "rate")), lambda v: v >= 0.8)
        row("W5 server CPU per exchange / W3's, at most 1.5", ["W5", "W3"],
            lambda s: ratio(m(s, "W5", "cpu_s"), m(s, "W3", "cpu_s")), lambda v: v <= 1.5)
        for side, key in (("client", "hwm_kb"), ("server", "peer0_hwm_kb")):
            row("16 MiB reply: peak RSS of the %s beyond its W1 peak / 16 MiB, at most 3" % side,
                ["W2-16", "W1"], lambda s, key=key: ratio(sub(m(s, "W2-16", key), m(s, "W1", key)),
                                                          16 * 1024), lambda v: v <= 3)
        row("idle: server, % of one core, under 1", ["idle"], lambda s: m(s, "idle", "server_pct"),
            lambda v: v < 1)
        row("idle: client, % of one core, under 1", ["idle"], lambda s: m(s, "idle", "client_pct"),
            lambda v: v < 1)
        self.out("## Targets")
        self.out()
        self.out("Medians against medians; \"–\" where that blockwire row does not run the "
                 "workload. Memory: the peak resident set of the 16 MiB run beyond that of the "
                 "same side's W1 run, over 16 MiB; on the server it includes the application's "
                 "own 16 MiB reply buffer (TCP's server, which holds nothing else, shows what "
                 "that alone is), on the client the delivered reply.")
        self.out()
        self.out("| ratio | %s |" % " | ".join(SYSTEMS[s][0] for s in cols))
        self.out("|---|%s" % ("---|" * len(cols)))
        self.lines += rows
        self.out()
        self.notes_out(notes)

    def chart_data(self, path, path_w3, path_w5):
        """For the chart: per system p50 µs and 16 MiB MB/s; W3's rate in
        thousands per second by clients (a column per system); W3 beside W5
        for blockwire ("?" where there is none)."""
        def g(s, wl, key, scale=1.0):
            v = self.m(s, wl, key)
            return "?" if v is None else "%g" % (v * scale)

        def label(s):
            return '"%s"' % SYSTEMS[s][0].replace(",", "")
        with open(path, "w") as f:
            for s in self.runs("W1") + [x for x in self.runs("W2") if x not in self.runs("W1")]:
                f.write("%s %s %s\n" % (label(s), g(s, "W1", "p50_ms", 1000),
                                        g(s, "W2-16", "mb_per_s")))
        w3 = self.runs("W3")
        with open(path_w3, "w") as f:
            f.write("clients %s\n" % " ".join(label(s) for s in w3))
            for n in W3_COUNTS:
                f.write("%d %s\n" % (n, " ".join(g(s, "W3-%d" % n, "rate", 1e-3) for s in w3)))
        with open(path_w5, "w") as f:
            for s in self.runs("W5"):
                for wl in ("W3", "W5"):
                    f.write('"%s, %s" %s\n' % (SYSTEMS[s][0], wl, g(s, wl, "rate", 1e-3)))
        return len(w3)


MANY_HEAD = ("| system | exchanges/s | p50 / p99 µs | CPU µs per exchange, clients / server | "
             "peak RSS MiB, a client / server | datagrams per exchange |")


def dgram_text(s, m):
    key = "n0_tcp_out" if s in ("tcp", "zmq") else "n0_udp_out"
    v = per(m(key), m("done"), 1)
    return num(v) + (" segments" if s in ("tcp", "zmq") else "")


def pair(a, b):
    """A client's and a server's figure in one cell."""
    return "%s / %s" % (num(a), num(b))


def per(total, n, scale):
    return total / n * scale if total is not None and n else None


def mul(v, k):
    return None if v is None else v * k


def sub(a, b):
    return None if a is None or b is None else a - b


def kb_mib(v):
    return None if v is None or v < 0 else v / 1024


def ratio(a, b):
    return a / b if a is not None and b else None


def cpu_model():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "unknown CPU"


def mem_total_kb():
    with open("/proc/meminfo") as f:
        return int(f.readline().split()[1])


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def source_commit(build):
    """", source DIR (commit X)" from the build's cache, when it is a git tree."""
    src = None
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("CMAKE_HOME_DIRECTORY"):
                    src = line.split("=", 1)[1].strip()
    except OSError:
        return ""
    if not src:
        return ""
    try:
        rev = subprocess.run(["git", "-C", src, "rev-parse", "--short", "HEAD"],
                             capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return ", source `%s`" % src
    dirty = subprocess.run(["git", "-C", src, "diff", "--quiet", "HEAD", "--", "src", "include"])
    return ", source `%s` (commit %s%s)" % (
        src, rev, " with uncommitted changes in src/ or include/" if dirty.returncode else "")


GNUPLOT = r"""
set terminal pngcairo size 1400,900 font ",10"
set output "%(png)s"
set datafile missing "?"
set style fill solid 0.8 border -1
set boxwidth 0.7
set xtics rotate by -30 scale 0
set yrange [0:*]
set grid ytics
set key off
set multiplot layout 2,2 title "%(title)s"
set title "W1: p50 of a 64-byte round trip (µs, lower is better)"
plot "%(dat)s" using 0:2:xtic(1) with boxes lc rgb "#4477aa"
set title "W2: 16 MiB replies (MB/s, higher is better)"
plot "%(dat)s" using 0:3:xtic(1) with boxes lc rgb "#228833"
set title "W3: thousand exchanges/s by the number of clients"
set logscale x 2
set xrange [0.8:80]
set xtics 1,2,%(nmax)d norotate scale 1
set key top left font ",8"
plot for [i=2:%(ncol)d] "%(dat3)s" using 1:i with linespoints title columnheader(i)
unset logscale x
set autoscale x
set xtics rotate by -30 scale 0
set key off
set title "blockwire, W3 at %(at)d clients beside W5 (%(w5)s; thousand exchanges/s)"
plot "%(dat5)s" using 0:2:xtic(1) with boxes lc rgb "#ee6677"
unset multiplot
"""


def draw(report, png):
    if not shutil.which("gnuplot"):
        report.r.notes.append("no chart: gnuplot is not installed (Debian gnuplot-nox)")
        return None
    r = report.r
    dat, dat3, dat5 = (os.path.join(r.work, x) for x in ("chart.dat", "chart-w3.dat",
                                                         "chart-w5.dat"))
    n3 = report.chart_data(dat, dat3, dat5)
    script = GNUPLOT % {
        "png": png, "dat": dat, "dat3": dat3, "dat5": dat5, "ncol": n3 + 1,
        "nmax": W3_COUNTS[-1], "at": W3_AT,
        "w5": "{:,} registered, {} active".format(r.w5_total, W3_AT),
        "title": "blockwire beside other transports on loopback, %s" %
        datetime.date.today().isoformat()}
    g = subprocess.run(["gnuplot"], input=script, text=True, capture_output=True, timeout=60)
    if g.returncode != 0 or not os.path.exists(png):
        why = g.stderr.strip().splitlines()[-1] if g.stderr.strip() else "no output"
        r.notes.append("no chart: gnuplot failed: " + why)
        return None
    return png


def cleanup():
    for p in started:
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
    deadline = time.time() + 10
    for p in started:
        try:
            p.wait(max(0.1, deadline - time.time()))
        except subprocess.TimeoutExpired:
            p.kill()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--namespace", action="store_true")
    ap.add_argument("--command", default="bench/compare/run.sh")
    ap.add_argument("--budget", type=int, default=1200,
                    help="start no workload after this many seconds")
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)

    def on_signal(signum, _frame):
        raise SystemExit(128 + signum)
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    load_start = loadavg()
    run = Run(args)
    try:
        systems = run.run()
        report = Report(run, systems)
        png = os.path.splitext(args.out)[0] + ".png"
        chart = draw(report, png)
        report.write(args.out, chart, args.command, load_start)
    finally:
        cleanup()
        shutil.rmtree(run.work, ignore_errors=True)
    with open(args.out) as f:
        print(f.read())
    say("written to %s" % args.out)


if __name__ == "__main__":
    main()
