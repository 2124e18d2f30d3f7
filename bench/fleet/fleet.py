#!/usr/bin/python3
"""A fleet of print sites on one machine, and the faults of a real one.

    sudo bench/fleet/fleet.py --sites 10            # what CI runs
    sudo bench/fleet/fleet.py --sites 50 --jobs 8 --window 30
    sudo bench/fleet/fleet.py --sites 50 --flood    # every job at once: jobs a second
    sudo bench/fleet/fleet.py --sites 10 --bench    # dfbench's rows (dfbench --only fleet)

Starts a Mosquitto broker and N sites, each a dfserve with 4 sim: printers,
every one of them in a network namespace of its own on one bridge (10.77.0.0/16,
in a namespace of its own too: nothing is added to the machine's own network).
The central publisher and collector (dffleet, in its namespace) publishes jobs
to every printer of every site and collects the states the sites publish. In
the middle some sites' links are cut for a while (their veth down, then up),
the broker is stopped and started again on its persistence, and some sites are
killed (SIGKILL) and started again on the same journal.

At the end it counts what the printers did, from the printers themselves: the
receipts each closed (its receipts log, sim:receipts=FILE, the footer carries
the job's key), the daily reports in its fiscal memory and the cash in its
drawer (its state file, sim:state=FILE). It reports the jobs sent, printed
once, printed twice, lost, the time from publish to "done" (p50, p95, p99,
max), the fleet's jobs a second (first publish to last "done"), and
the CPU (utime + stime) and peak memory (VmHWM) of the broker and of each site,
from /proc. The exit status is 1 on any job printed twice, lost, or done
without its "done" state reaching the collector; 2 on a wrong command line; 3
when the fleet could not be set up.

--flood publishes every job at once and makes no fault. --bench makes four
runs (N sites and one site alone, calm, then both flooded) and prints
dfbench's rows: publish to done p50 and p99 against one site alone, and the
flooded fleet's jobs a second against N times one site alone's.

Needs root (ip netns), mosquitto, and the build's dfserve and dffleet
(cmake --build build --target dfserve dffleet). Everything it starts is
stopped by its pid and every namespace removed at the end, also on failure or
Ctrl-C.
"""

import argparse
import collections
import itertools
import json
import math
import os
import random
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
CLK_TCK = os.sysconf("SC_CLK_TCK")
PORT = 1883
BROKER_ADDR = "10.77.0.2"
CENTRAL_ADDR = "10.77.0.3"


def site_name(i):
    return "s%04d" % i


def site_addr(i):
    # 10.77.1.0 and up: 250 sites to a /24, inside the one /16
    return "10.77.%d.%d" % (1 + (i - 1) // 250, 1 + (i - 1) % 250)


def log(msg):
    sys.stdout.write("fleet: %s\n" % msg)
    sys.stdout.flush()


class SetupError(Exception):
    pass


def run(argv, stdin=None):
    r = subprocess.run(argv, input=stdin, capture_output=True, text=True)
    if r.returncode != 0:
        raise SetupError("%s: %s" % (" ".join(argv[:6]), (r.stderr or r.stdout).strip()))
    return r.stdout


# ---- processes ----

class Proc:
    """A program in a namespace, started again as often as asked. Its CPU
    adds up over its runs, its peak memory is the largest of them; both are
    read from /proc just before each signal that ends it."""

    closing = threading.Event()  # set at the cleanup: nothing starts any more
    lock = threading.Lock()

    def __init__(self, name, netns, argv, logfile):
        self.name, self.netns, self.argv, self.logfile = name, netns, argv, logfile
        self.p = None
        self.cpu_ticks = 0
        self.hwm_kb = 0
        self.runs = 0

    def start(self):
        with Proc.lock:
            if Proc.closing.is_set():
                raise SetupError("stopping")
            self._start()

    def _start(self):
        out = open(self.logfile, "ab")
        out.write(("---- %s: start %d ----\n" % (time.strftime("%H:%M:%S"), self.runs + 1)).encode())
        out.flush()
        # ip netns exec puts itself in the namespace and executes the
        # program in its place: the pid is the program's
        self.p = subprocess.Popen(["ip", "netns", "exec", self.netns] + self.argv, stdin=subprocess.DEVNULL,
                                  stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        out.close()
        self.runs += 1

    def alive(self):
        return self.p is not None and self.p.poll() is None

    def sample(self):
        """CPU and peak memory of the running program, added to the totals."""
        if not self.alive():
            return
        try:
            with open("/proc/%d/stat" % self.p.pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            ticks = int(fields[11]) + int(fields[12])  # utime, stime
            hwm = 0
            with open("/proc/%d/status" % self.p.pid) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        hwm = int(line.split()[1])
        except (OSError, IndexError, ValueError):
            return
        self.cpu_ticks += ticks
        self.hwm_kb = max(self.hwm_kb, hwm)

    def send(self, sig):
        """Reads the figures, then sends sig; wait() reaps it."""
        if not self.alive():
            return False
        self.sample()
        try:
            os.kill(self.p.pid, sig)
        except ProcessLookupError:
            pass
        return True

    def wait(self, timeout=30):
        try:
            self.p.wait(timeout)
        except subprocess.TimeoutExpired:
            os.kill(self.p.pid, signal.SIGKILL)
            self.p.wait()

    def stop(self, sig=signal.SIGTERM, timeout=30):
        if self.send(sig):
            self.wait(timeout)

    def kill_now(self):
        """Cleanup: SIGKILL without a sample."""
        if self.alive():
            try:
                os.kill(self.p.pid, signal.SIGKILL)
                self.p.wait(10)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                pass


def listening(pid, port):
    """Whether the program with this pid (in its namespace) listens on port."""
    try:
        with open("/proc/%d/net/tcp" % pid) as f:
            next(f)
            for line in f:
                parts = line.split()
                if parts[1].endswith(":%04X" % port) and parts[3] == "0A":
                    return True
    except OSError:
        pass
    return False


# ---- the network ----

class Net:
    """A bridge in a hub namespace, and a namespace with one veth on the
    bridge for each endpoint. Deleting the namespaces removes it all."""

    def __init__(self, prefix):
        self.prefix = prefix
        self.hub = prefix + "h"
        self.made = []

    def ns(self, what):
        return self.prefix + what

    def build(self, endpoints):
        """endpoints: [(namespace suffix, hub-side device, address)]"""
        lines = ["netns add %s" % self.hub]
        for suffix, _, _ in endpoints:
            lines.append("netns add %s" % self.ns(suffix))
        self.made = [self.hub] + [self.ns(s) for s, _, _ in endpoints]
        run(["ip", "-batch", "-"], "\n".join(lines) + "\n")
        hub = ["link add br0 type bridge", "link set br0 up", "link set lo up"]
        veths = []
        for suffix, dev, _ in endpoints:
            veths.append("link add %s netns %s type veth peer name eth0 netns %s"
                         % (dev, self.hub, self.ns(suffix)))
            hub += ["link set %s master br0" % dev, "link set %s up" % dev]
        run(["ip", "-batch", "-"], "\n".join(veths) + "\n")
        run(["ip", "-n", self.hub, "-batch", "-"], "\n".join(hub) + "\n")
        for suffix, _, addr in endpoints:
            run(["ip", "-n", self.ns(suffix), "-batch", "-"],
                "addr add %s/16 dev eth0\nlink set eth0 up\nlink set lo up\n" % addr)

    def links(self, devs, up):
        """The hub's side of these endpoints' veths down or up, at once."""
        run(["ip", "-n", self.hub, "-batch", "-"],
            "".join("link set %s %s\n" % (d, "up" if up else "down") for d in devs))

    def remove(self):
        for ns in reversed(self.made):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        self.made = []


def remove_stale_namespaces():
    """Namespaces a run of this script left when it was killed outright."""
    out = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        name = line.split()[0] if line.split() else ""
        if not name.startswith("dff") or len(name) < 5:
            continue
        digits = ""
        for c in name[3:]:
            if not c.isdigit():
                break
            digits += c
        if not digits or os.path.exists("/proc/%s" % digits):
            continue
        subprocess.run(["ip", "netns", "del", name], capture_output=True)


# ---- the broker ----

def broker_config(d, nodelay=False):
    conf = os.path.join(d, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write("listener %d %s\n" % (PORT, BROKER_ADDR))
        f.write("allow_anonymous true\n")
        # the sessions and the messages queued for them survive a restart
        # (written at its stop, and every 30 s)
        f.write("persistence true\npersistence_location %s/\npersistence_file mosquitto.db\n" % d)
        f.write("autosave_interval 30\n")
        # no limit on what waits for a client that is away or slow: the
        # collector takes every state of every site
        f.write("max_queued_messages 0\nmax_inflight_messages 0\n")
        if nodelay:
            # Nagle's algorithm off on the broker's side too (Mosquitto's
            # default keeps it on): see docs/benchmark.md, "Fleet"
            f.write("set_tcp_nodelay true\n")
        f.write("log_dest file %s/mosquitto.log\n" % d)
        f.write("log_type error\nlog_type warning\nlog_type notice\nconnection_messages true\n")
        if os.geteuid() == 0:
            # as root it would take another user's rights, which the folder does not give
            f.write("user root\n")
    return conf


def wait_listening(proc, port, timeout=10):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if not proc.alive():
            raise SetupError("%s ended at once (see %s)" % (proc.name, proc.logfile))
        if listening(proc.p.pid, port):
            return
        time.sleep(0.05)
    raise SetupError("%s does not listen on port %d" % (proc.name, port))


# ---- counting ----

def read_receipts(path):
    keys = collections.Counter()
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                line = line.strip()
                if not line:
                    continue
                r = json.loads(line)
                for foot in r.get("footer", []):
                    keys[foot] += 1
    return keys


def read_state(path):
    drawer, records = 0, 0
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                w = line.split()
                if w and w[0] == "drawer":
                    drawer = int(w[1])
                elif w and w[0] == "record":
                    records += 1
    return drawer, records


def paper_keys(path, keys):
    """How often each key stands on the paper as a line of its own."""
    seen = collections.Counter()
    if os.path.exists(path):
        with open(path, errors="replace") as f:
            for line in f:
                t = line.strip()
                if t in keys:
                    seen[t] += 1
    return seen


def explain_drawer(diff, moves):
    """The cash moves (signed cents) that, done once more (+1) or not at all
    (-1), make up diff: the fewest of them, or None."""
    if diff == 0:
        return []
    if len(moves) > 8:
        return None
    best = None
    for choice in itertools.product((0, 1, -1), repeat=len(moves)):
        if sum(c * m for c, m in zip(choice, moves)) == diff:
            n = sum(1 for c in choice if c)
            if best is None or n < best[0]:
                best = (n, choice)
    return None if best is None else list(best[1])


def percentile(values, p):
    if not values:
        return float("nan")
    s = sorted(values)
    k = max(0, min(len(s) - 1, int(math.ceil(p / 100.0 * len(s))) - 1))
    return s[k]


# ---- the run ----

def main():
    ap = argparse.ArgumentParser(description="A fleet of dfserve sites with cut links, broker and site restarts.")
    ap.add_argument("--sites", "-n", type=int, default=10, help="sites (default 10)")
    ap.add_argument("--printers", type=int, default=4, help="sim: printers a site (default 4)")
    ap.add_argument("--jobs", type=int, default=8,
                    help="jobs a printer (default 8: receipts, a cash in and out each 5, the last a daily report)")
    ap.add_argument("--kinds", choices=("mixed", "receipts"), default="mixed")
    ap.add_argument("--sim", default="baud=9600,print-speed=20",
                    help="more sim: options of every printer (default baud=9600,print-speed=20: a line "
                    "paced at 9600 bit/s and 20 printed lines a second, so that a kill finds receipts printing)")
    ap.add_argument("--window", type=float, default=20, help="seconds over which the jobs are published (20)")
    ap.add_argument("--cut", type=float, default=0.3, help="share of the sites whose link is cut (0.3)")
    ap.add_argument("--cut-for", type=float, default=6, help="seconds a link is down (6)")
    ap.add_argument("--broker-down", type=float, default=3, help="seconds the broker is away (3)")
    ap.add_argument("--kill", type=float, default=0.3, help="share of the sites killed and started again (0.3)")
    ap.add_argument("--kill-down", type=float, default=2, help="seconds a killed site stays down (2)")
    ap.add_argument("--broker-nodelay", action="store_true",
                    help="the broker sets TCP_NODELAY on its connections (set_tcp_nodelay true; off by default, "
                    "as in Mosquitto)")
    ap.add_argument("--calm", action="store_true", help="no fault at all: the figures to set the others against")
    ap.add_argument("--drain", type=float, default=180,
                    help="seconds after the last publish to wait for every job to end (180)")
    ap.add_argument("--ask-after", type=float, default=10,
                    help="seconds without news of a job that has not ended before the collector publishes "
                    "it again (same key) to learn its state (10)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--build", default=os.path.join(REPO, "build"), help="the build directory (REPO/build)")
    ap.add_argument("--workdir", help="where the journals, papers and logs go (default: a new temporary "
                    "folder, removed at the end unless the run failed)")
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    ap.add_argument("--json", help="write the report as JSON to this file too (with --bench: the rows and "
                    "each run's report)")
    ap.add_argument("--flood", action="store_true",
                    help="every job published at once, no fault (--calm --window 0): the fleet's jobs a second, "
                    "from the first publish to the last done")
    ap.add_argument("--bench", action="store_true",
                    help="dfbench's rows: N sites and one site alone, calm, then both flooded (four runs, "
                    "about 80 s at N = 10), printed as dfbench prints them")
    ap.add_argument("--dfserve", help="the dfserve program (default: BUILD/service/dfserve)")
    ap.add_argument("--dffleet", help="the dffleet program (default: BUILD/bench/fleet/dffleet)")
    a = ap.parse_args()
    if a.sites < 1 or a.sites > 2000 or a.printers < 1 or a.printers > 32 or a.jobs < 1:
        ap.error("--sites 1..2000, --printers 1..32, --jobs 1 or more")

    if os.geteuid() != 0:
        print("fleet: needs root (ip netns)", file=sys.stderr)
        return 3
    dfserve = a.dfserve or os.path.join(a.build, "service", "dfserve")
    dffleet = a.dffleet or os.path.join(a.build, "bench", "fleet", "dffleet")
    for prog in (dfserve, dffleet):
        if not os.access(prog, os.X_OK):
            print("fleet: %s is not built (cmake --build %s --target dfserve dffleet)" % (prog, a.build),
                  file=sys.stderr)
            return 3
    mosquitto = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
    if not os.access(mosquitto, os.X_OK):
        print("fleet: mosquitto is not installed", file=sys.stderr)
        return 3

    # every program started takes this limit of open files
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 65536 if hard == resource.RLIM_INFINITY else min(hard, 65536)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))

    if a.workdir and "," in os.path.abspath(a.workdir):
        ap.error("--workdir: a sim: option cannot hold a comma")

    def on_signal(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    if a.bench:
        return bench(a, dfserve, dffleet, mosquitto)
    if a.flood:
        a.calm, a.window = True, 0
    status, _ = one_run(a, dfserve, dffleet, mosquitto, a.workdir)
    return status


def one_run(a, dfserve, dffleet, mosquitto, workdir, what=None):
    """One fleet, set up, run, counted and taken down: (exit status, the
    report's figures or None)."""
    own_dir = workdir is None
    work = tempfile.mkdtemp(prefix="dffleet-") if own_dir else os.path.abspath(workdir)
    os.makedirs(work, exist_ok=True)
    net = Net("dff%d" % os.getpid())
    procs = []
    failed = True
    Proc.closing.clear()
    try:
        remove_stale_namespaces()
        result, figures = fleet(a, work, net, procs, dfserve, dffleet, mosquitto, not own_dir or a.keep, what)
        failed = result != 0
        return result, figures
    except SetupError as e:
        print("fleet: set-up failed: %s" % e, file=sys.stderr)
        return 3, None
    except KeyboardInterrupt:
        print("fleet: interrupted", file=sys.stderr)
        return 130, None
    finally:
        with Proc.lock:
            Proc.closing.set()
        for p in procs:
            p.kill_now()
        net.remove()
        if own_dir and not a.keep and not failed:
            shutil.rmtree(work, ignore_errors=True)
        else:
            log("work folder kept: %s" % work)


# ---- dfbench's rows ----

def bench(a, dfserve, dffleet, mosquitto):
    """Four fleets, one after the other: N sites calm and one site alone calm
    (publish to done, paced as always), then N sites and one site alone
    flooded (every job published at once, no fault): the rows of dfbench
    --only fleet, printed in its format, and in --json as its JSON array
    under "rows"."""
    n = a.sites
    runs = collections.OrderedDict()
    plan = [("calm", n), ("calm", 1), ("flood", n), ("flood", 1)]
    for mode, sites in plan:
        r = argparse.Namespace(**vars(a))
        r.sites, r.json, r.calm = sites, None, True
        if mode == "flood":
            r.window = 0
        name = "%s %d" % (mode, sites)
        workdir = os.path.join(a.workdir, name.replace(" ", "-")) if a.workdir else None
        log("---- %s site%s ----" % (name, "" if sites == 1 else "s"))
        status, figures = one_run(r, dfserve, dffleet, mosquitto, workdir, name)
        if status != 0 or figures is None:
            print("fleet: the run '%s' ended with status %d" % (name, status), file=sys.stderr)
            return status or 1
        runs[name] = figures

    def lat(name):
        return runs[name]["latency"]["all"]

    rows = []
    for q in ("p50", "p99"):
        fleet_q, one_q = lat("calm %d" % n)[q], lat("calm 1")[q]
        rows.append({"measurement": "fleet, %d sites, calm: publish to done %s s / one site alone"
                     % (n, q), "library": fleet_q, "baseline": one_q,
                     "ratio": fleet_q / one_q if one_q else None, "goal": "(reference)"})
    fleet_rate, one_rate = runs["flood %d" % n]["flood"]["jobsPerSecond"], runs["flood 1"]["flood"]["jobsPerSecond"]
    rows.append({"measurement": "fleet, %d sites, every job published at once: jobs/s / %d x one site alone"
                 % (n, n), "library": fleet_rate, "baseline": n * one_rate,
                 "ratio": fleet_rate / (n * one_rate) if one_rate else None, "goal": ">= 0.9"})
    b, s1 = runs["flood %d" % n]["broker"], runs["flood %d" % n]["sitesSummary"]
    rows.append({"measurement": "fleet, %d sites flooded: the broker's CPU s / the sites' median CPU s" % n,
                 "library": b["cpu"], "baseline": s1["cpuMedian"],
                 "ratio": b["cpu"] / s1["cpuMedian"] if s1["cpuMedian"] else None, "goal": "(reference)"})
    rows.append({"measurement": "fleet, %d sites flooded: the broker's VmHWM MiB / a site's median VmHWM MiB" % n,
                 "library": b["vmhwmKiB"] / 1024.0, "baseline": s1["vmhwmMedianKiB"] / 1024.0,
                 "ratio": b["vmhwmKiB"] / float(s1["vmhwmMedianKiB"]) if s1["vmhwmMedianKiB"] else None,
                 "goal": "(reference)"})

    print("\ndfbench --only fleet: %d sites x %d printers, %d jobs a printer, %d cores\n"
          % (n, a.printers, a.jobs, os.cpu_count()))
    w = max(len("measurement"), max(len(r["measurement"]) for r in rows))

    def number(v):
        if v is None:
            return "-"
        if v != 0 and abs(v) < 0.01:
            return "%.5f" % v
        return "%.3f" % v if abs(v) < 100 else "%.1f" % v

    print("%-*s %12s %12s %9s  %s" % (w, "measurement", "library", "baseline", "ratio", "goal"))
    for r in rows:
        print("%-*s %12s %12s %9s  %s" % (w, r["measurement"], number(r["library"]), number(r["baseline"]),
                                           number(r["ratio"]), r["goal"]))
    sys.stdout.flush()
    if a.json:
        with open(a.json, "w") as f:
            json.dump({"rows": rows, "runs": runs}, f, indent=1)
    return 0


def fleet(a, work, net, procs, dfserve, dffleet, mosquitto, kept, what=None):
    rng = random.Random(a.seed)
    sites = list(range(1, a.sites + 1))
    names = [site_name(i) for i in sites]
    printers = ["p%d" % k for k in range(1, a.printers + 1)]

    t_setup = time.monotonic()
    endpoints = [("b", "broker", BROKER_ADDR), ("c", "central", CENTRAL_ADDR)]
    endpoints += [("s%d" % i, site_name(i), site_addr(i)) for i in sites]
    net.build(endpoints)
    log("network: %d namespaces on a bridge (%.1f s)" % (len(endpoints) + 1, time.monotonic() - t_setup))

    bdir = os.path.join(work, "broker")
    os.makedirs(bdir, exist_ok=True)
    broker = Proc("broker", net.ns("b"), [mosquitto, "-c", broker_config(bdir, a.broker_nodelay)],
                  os.path.join(bdir, "out.log"))
    procs.append(broker)
    broker.start()
    wait_listening(broker, PORT)

    site_procs = {}
    for i in sites:
        name = site_name(i)
        d = os.path.join(work, "sites", name)
        os.makedirs(d, exist_ok=True)
        argv = [dfserve, "--mqtt", "mqtt://%s:%d" % (BROKER_ADDR, PORT), "--site", name,
                "--listen", "127.0.0.1:8631", "--threads", "2", "--journal", os.path.join(d, "journal.sqlite")]
        for p in printers:
            base = os.path.join(d, p)
            dev = "sim:paper=%s.paper,state=%s.state,receipts=%s.receipts" % (base, base, base)
            if a.sim:
                dev += "," + a.sim
            argv += ["--printer", "%s=%s" % (p, dev)]
        sp = Proc(name, net.ns("s%d" % i), argv, os.path.join(d, "dfserve.log"))
        procs.append(sp)
        site_procs[name] = sp
        sp.start()
    log("%d sites started, %d printers each" % (a.sites, a.printers))

    # the faults: who and when (seconds after the first publish)
    n_cut = max(1, int(round(a.cut * a.sites))) if a.cut > 0 else 0
    n_kill = max(1, int(round(a.kill * a.sites))) if a.kill > 0 else 0
    order = names[:]
    rng.shuffle(order)
    cut = sorted(order[:n_cut])
    # killed ones apart from the cut ones while there are enough sites
    rest = order[n_cut:] if len(order) - n_cut >= n_kill else order
    kill = sorted(rest[:n_kill])
    plan = [(0.15 * a.window, "cut"), (0.15 * a.window + a.cut_for, "uncut"),
            (0.35 * a.window, "broker-stop"), (0.35 * a.window + a.broker_down, "broker-start"),
            (0.6 * a.window, "kill"), (0.6 * a.window + a.kill_down, "restart")]
    if not cut:
        plan = [x for x in plan if x[1] not in ("cut", "uncut")]
    if not kill:
        plan = [x for x in plan if x[1] not in ("kill", "restart")]
    if a.calm:
        plan, cut, kill = [], [], []
    plan.sort()

    cdir = os.path.join(work, "central")
    os.makedirs(cdir, exist_ok=True)
    jobs_tsv = os.path.join(cdir, "jobs.tsv")
    wait_online = 60 + a.sites * 0.5
    central_argv = ["ip", "netns", "exec", net.ns("c"), dffleet, "--broker", "%s:%d" % (BROKER_ADDR, PORT),
                    "--sites", str(a.sites), "--printers", str(a.printers), "--jobs", str(a.jobs),
                    "--kinds", a.kinds, "--window", str(a.window), "--drain", str(a.drain),
                    "--wait-online", str(wait_online), "--ask-after", str(a.ask_after), "--seed", str(a.seed),
                    "--out", jobs_tsv]
    cerr = open(os.path.join(cdir, "stderr.log"), "wb")
    central = subprocess.Popen(central_argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=cerr,
                               text=True, start_new_session=True)
    cerr.close()
    central_proc = Proc("central", net.ns("c"), [], os.devnull)
    central_proc.p = central
    procs.append(central_proc)

    events = []
    t0 = None
    errors = 0
    chaos_error = []

    def listed(names):
        return " ".join(names) if len(names) <= 12 else "..."

    def note(what):
        events.append((time.monotonic() - t0, what))
        log("%6.1f s: %s" % (time.monotonic() - t0, what))

    def chaos():
        try:
            for at, what in plan:
                delay = t0 + at - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                if what == "cut":
                    net.links(cut, False)
                    note("links of %d sites down: %s" % (len(cut), listed(cut)))
                elif what == "uncut":
                    net.links(cut, True)
                    note("links up again")
                elif what == "broker-stop":
                    broker.stop(signal.SIGTERM)
                    note("broker stopped (SIGTERM: it writes its persistence)")
                elif what == "broker-start":
                    broker.start()
                    wait_listening(broker, PORT)
                    note("broker started again on its persistence")
                elif what == "kill":
                    killed = [site_procs[s] for s in kill if site_procs[s].send(signal.SIGKILL)]
                    for sp in killed:
                        sp.wait()
                    note("%d sites killed (SIGKILL): %s" % (len(kill), listed(kill)))
                elif what == "restart":
                    for s in kill:
                        site_procs[s].start()
                    note("killed sites started again on their journals")
        except Exception as e:  # reported after the run
            chaos_error.append(e)

    chaos_thread = None
    finished = None
    for line in central.stdout:
        line = line.strip()
        if line == "publishing":
            t0 = time.monotonic()
            log("all %d sites online (%.1f s after the start); publishing %d jobs over %.0f s"
                % (a.sites, t0 - t_setup, a.sites * a.printers * a.jobs, a.window))
            chaos_thread = threading.Thread(target=chaos, daemon=True)
            chaos_thread.start()
        elif line.startswith("published "):
            note("every job published")
        elif line.startswith("finished "):
            finished = line.split()[1]
            note("the collector has %s jobs ended" % finished)
        elif line.startswith("errors "):
            errors = int(line.split()[1])
    central.wait()
    if chaos_thread:
        chaos_thread.join()
    if central.returncode != 0 or t0 is None:
        raise SetupError("dffleet ended with status %d (see %s)" % (central.returncode, cdir))
    if chaos_error:
        raise SetupError("a fault could not be made: %s" % chaos_error[0])

    # the sites and the broker stop; their figures are read just before
    stopping = [sp for sp in site_procs.values() if sp.send(signal.SIGTERM)]
    for sp in stopping:
        sp.wait(30)
    broker.stop(signal.SIGTERM)

    return report(a, work, jobs_tsv, names, printers, cut, kill, events, broker, site_procs, errors, kept, what)


def report(a, work, jobs_tsv, names, printers, cut, kill, events, broker, site_procs, errors, kept, what=None):
    jobs = []
    with open(jobs_tsv) as f:
        head = f.readline().rstrip("\n").split("\t")
        for line in f:
            jobs.append(dict(zip(head, line.rstrip("\n").split("\t"))))
    for j in jobs:
        for k in ("cents", "publish", "puback", "first", "done", "publishes", "states", "asks"):
            j[k] = int(j[k])

    by_printer = collections.defaultdict(list)
    for j in jobs:
        by_printer[(j["site"], j["printer"])].append(j)

    kinds = collections.OrderedDict((k, collections.Counter()) for k in
                                    ("receipt", "cash-in", "cash-out", "daily-report"))
    stray = 0
    paper_twice = 0
    drawer_unexplained = []
    printed = {}  # key -> times the printer did it (receipts and daily reports exactly, cash moves as explained)
    for s in names:
        for p in printers:
            base = os.path.join(work, "sites", s, p)
            mine = by_printer[(s, p)]
            keys = read_receipts(base + ".receipts")
            drawer, records = read_state(base + ".state")
            receipt_keys = {j["key"] for j in mine if j["kind"] == "receipt"}
            stray += sum(n for k, n in keys.items() if k not in receipt_keys)
            on_paper = paper_keys(base + ".paper", receipt_keys)
            paper_twice += sum(1 for k in receipt_keys if on_paper[k] > 1)
            expected = 0
            moves, move_jobs = [], []
            reports = [j for j in mine if j["kind"] == "daily-report"]
            for j in mine:
                if j["kind"] == "receipt":
                    printed[j["key"]] = keys[j["key"]]
                    expected += j["cents"] * keys[j["key"]]
                elif j["kind"] in ("cash-in", "cash-out"):
                    m = j["cents"] if j["kind"] == "cash-in" else -j["cents"]
                    expected += m
                    moves.append(m)
                    move_jobs.append(j)
                    printed[j["key"]] = 1
            choice = explain_drawer(drawer - expected, moves)
            if choice is None:
                drawer_unexplained.append("%s/%s: drawer %s, expected %s" % (s, p, drawer, expected))
                for j in move_jobs:
                    printed[j["key"]] = -1  # cannot tell
            else:
                for c, j in zip(choice, move_jobs):
                    printed[j["key"]] = 1 + c
            # daily reports have no key on the printer: the count in the fiscal memory
            for n, j in enumerate(reports):
                printed[j["key"]] = 1 if n < records else 0
            if reports and records > len(reports):
                printed[reports[-1]["key"]] += records - len(reports)

    for j in jobs:
        n = printed.get(j["key"], 0)
        c = kinds[j["kind"]]
        c["sent"] += 1
        c["once" if n == 1 else "twice" if n > 1 else "lost" if n == 0 else "unexplained"] += 1
        j["printed"] = n

    states = collections.Counter(j["state"] for j in jobs)
    no_done = [j for j in jobs if j["printed"] >= 1 and j["state"] != "done"]
    again = sum(1 for j in jobs if j["publishes"] - j["asks"] > 1)
    asked = [j for j in jobs if j["asks"] > 0]
    asked_done = sum(1 for j in asked if j["state"] == "done")
    never_acked = sum(1 for j in jobs if j["puback"] < 0)

    def latency(group):
        return [(j["done"] - j["publish"]) / 1000.0 for j in group if j["done"] >= 0 and j["publish"] >= 0]

    groups = collections.OrderedDict()
    groups["all"] = latency(jobs)
    groups["cut sites"] = latency([j for j in jobs if j["site"] in cut])
    groups["killed sites"] = latency([j for j in jobs if j["site"] in kill])
    groups["other sites"] = latency([j for j in jobs if j["site"] not in cut and j["site"] not in kill])
    first = [(j["first"] - j["publish"]) / 1000.0 for j in jobs if j["first"] >= 0 and j["publish"] >= 0]

    total = collections.Counter()
    for c in kinds.values():
        total.update(c)

    out = []
    out.append("fleet%s: %d sites x %d printers, %d jobs a printer, %d cores, %s" % (
        " (%s)" % what if what else "", a.sites, a.printers, a.jobs, os.cpu_count(), time.strftime("%Y-%m-%d")))
    out.append("")
    unclear = total["unexplained"] > 0
    cols = ("sent", "once", "twice", "lost") + (("unexplained",) if unclear else ())
    fmt = "%-14s" + " %7s" * len(cols)
    out.append(fmt % (("jobs",) + cols))
    for k, c in list(kinds.items()) + [("all", total)]:
        if c["sent"]:
            out.append(fmt % ((k,) + tuple(c[x] for x in cols)))
    out.append("")
    out.append("states seen last: %s" % ", ".join("%s %d" % kv for kv in sorted(states.items())))
    out.append("printed but no 'done' reached the collector: %d" % len(no_done))
    out.append("published again (no broker acknowledgement before a connection went): %d; never acknowledged: %d"
               % (again, never_acked))
    out.append("published again to learn a state that did not come (no state for %.0f s): %d, of them "
               "done at last: %d" % (a.ask_after, len(asked), asked_done))
    out.append("problems published by the sites (dfserve/SITE/errors): %d" % errors)
    out.append("receipts on the paper twice (a closing printed, the site killed before its state took it): %d"
               % paper_twice)
    if stray:
        out.append("receipts closed that no job asked for: %d" % stray)
    for d in drawer_unexplained:
        out.append("drawer not explained by the cash moves: %s" % d)
    out.append("")
    out.append("publish to done, s   %6s %6s %6s %6s %6s" % ("jobs", "p50", "p95", "p99", "max"))
    for g, v in groups.items():
        if v:
            out.append("  %-18s %6d %6.2f %6.2f %6.2f %6.2f" % (g, len(v), percentile(v, 50), percentile(v, 95),
                                                              percentile(v, 99), max(v)))
    if first:
        out.append("publish to its first state (in the site's journal), all: %6d %6.2f %6.2f %6.2f %6.2f"
                   % (len(first), percentile(first, 50), percentile(first, 95), percentile(first, 99), max(first)))
    # the whole fleet's rate: the jobs done over the time from the first
    # publish to the last done (what --flood measures)
    dones = [j["done"] for j in jobs if j["done"] >= 0]
    publishes = [j["publish"] for j in jobs if j["publish"] >= 0]
    span = (max(dones) - min(publishes)) / 1000.0 if dones and publishes else 0
    rate = len(dones) / span if span > 0 else 0
    out.append("jobs done %d in %.2f s from the first publish to the last done: %.1f jobs/s%s"
               % (len(dones), span, rate, " (flooded: every job published at once)" if a.window == 0 else ""))
    out.append("")
    out.append("faults (s after the first publish):")
    for at, what in events:
        out.append("  %6.1f  %s" % (at, what))
    out.append("")

    def cpu(p):
        return p.cpu_ticks / float(CLK_TCK)

    out.append("%-8s %6s %8s %9s" % ("process", "runs", "CPU s", "VmHWM MiB"))
    out.append("%-8s %6d %8.2f %9.1f" % ("broker", broker.runs, cpu(broker), broker.hwm_kb / 1024.0))
    rows = []
    for s in names:
        sp = site_procs[s]
        rows.append((s, sp.runs, cpu(sp), sp.hwm_kb / 1024.0))
    with open(os.path.join(work, "sites.tsv"), "w") as f:
        f.write("site\truns\tcpu_s\tvmhwm_kib\n")
        for s, runs, c, m in rows:
            f.write("%s\t%d\t%.2f\t%d\n" % (s, runs, c, int(m * 1024)))
    shown = rows if len(rows) <= 12 else []
    for s, runs, c, m in shown:
        tag = " cut" if s in cut else " killed" if s in kill else ""
        out.append("%-8s %6d %8.2f %9.1f%s" % (s, runs, c, m, tag))
    cpus = [r[2] for r in rows]
    mems = [r[3] for r in rows]
    out.append("sites: CPU s min %.2f, median %.2f, max %.2f, total %.1f; VmHWM MiB min %.1f, median %.1f, "
               "max %.1f, total %.0f" % (min(cpus), percentile(cpus, 50), max(cpus), sum(cpus),
                                         min(mems), percentile(mems, 50), max(mems), sum(mems)))
    if len(rows) > 12:
        out.append("(each site: %s)" % (os.path.join(work, "sites.tsv") if kept else "--keep or --json"))
    print("\n".join(out))
    sys.stdout.flush()

    bad = total["twice"] + total["lost"] + total["unexplained"] + len(no_done) + stray

    def pct(v, p):  # JSON has no NaN: none for an empty group
        return percentile(v, p) if v else None

    figures = {"sites": a.sites, "printers": a.printers, "jobsPerPrinter": a.jobs,
               "kinds": {k: dict(c) for k, c in kinds.items()}, "states": dict(states),
               "noDone": len(no_done), "publishedAgain": again, "askedState": len(asked),
               "errors": errors,
               "paperTwice": paper_twice, "stray": stray,
               "latency": {g: {"jobs": len(v), "p50": pct(v, 50), "p95": pct(v, 95),
                               "p99": pct(v, 99), "max": max(v) if v else None}
                           for g, v in groups.items()},
               "firstState": {"jobs": len(first), "p50": pct(first, 50),
                              "p95": pct(first, 95), "p99": pct(first, 99),
                              "max": max(first) if first else None},
               "flood": {"flooded": a.window == 0, "jobsDone": len(dones), "seconds": span,
                         "jobsPerSecond": rate},
               "broker": {"runs": broker.runs, "cpu": cpu(broker), "vmhwmKiB": broker.hwm_kb},
               "sitesSummary": {"cpuMedian": percentile(cpus, 50), "cpuMax": max(cpus),
                                "vmhwmMedianKiB": int(percentile(mems, 50) * 1024),
                                "vmhwmMaxKiB": int(max(mems) * 1024)},
               "sites_": [{"site": s, "runs": r, "cpu": c, "vmhwmKiB": int(m * 1024)}
                          for s, r, c, m in rows],
               "events": events, "ok": bad == 0}
    if a.json:
        with open(a.json, "w") as f:
            json.dump(figures, f, indent=1)
    if bad:
        print("fleet: FAILED: %d jobs printed twice, lost, or not reported done" % bad, file=sys.stderr)
        return 1, figures
    log("no job printed twice, none lost")
    return 0, figures


if __name__ == "__main__":
    sys.exit(main())
