#!/usr/bin/python3
"""Measures what a user of the upgrade tool waits for, each against its floor, and writes
docs/performance.md. Started by tools/bench/run.sh, which builds what it needs.

Everything runs in real mode against the emulated bootloader (tests/usbemu) on the offscreen
platform. Each figure is the median of runs interleaved round by round with the runs of its
floor (and of the "before" build, when one is given), and each ratio the median of the rounds'
own ratios, so that a machine that is busy for a while slows a run and its floor alike.
"""

import argparse
import datetime
import os
import platform
import re
import selectors
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

SERIAL = "3276375E3231"
DONE_FORMAT = "Done. Disconnect USB cable."
# The worker's pauses (window/application.cpp): before a new scan without a device, and between
# polls of a known device.
IDLE_INTERVAL_S = 0.5
CONNECTED_INTERVAL_S = 1.0


class Build:
    """The programs of one build directory."""

    def __init__(self, path, label):
        self.path = os.path.abspath(path)
        self.label = label
        self.program = os.path.join(self.path, "velkora-upgrade")
        self.appdriver = os.path.join(self.path, "appdriver", "velkora-appdriver")
        for needed in (self.program, self.appdriver):
            if not os.access(needed, os.X_OK):
                sys.exit(f"bench: {needed} is missing; build it first (tools/bench/run.sh does)")


class Bench:
    def __init__(self, args):
        self.after = Build(args.build, "after")
        self.before = Build(args.before, "before") if args.before else None
        self.minimal = os.path.join(self.after.path, "bench-minimal", "minimal-qt")
        self.ctl = os.path.join(self.after.path, "usbemu", "usbemu-ctl")
        self.emulib = os.path.join(self.after.path, "usbemu", "lib")
        self.dfu_util = os.path.join(self.after.path, "payload", "dfu-util.exe")
        self.firmware = os.path.join(self.after.path, "payload", "firmware.bin")
        self.images = os.path.join(self.after.path, "simulator", "images")
        self.scratch = tempfile.mkdtemp(prefix="velkora-bench-")
        self.emu_state = os.path.join(self.scratch, "emu")
        self.trace = os.path.join(self.scratch, "usbemu-trace.txt")
        self.tmp = os.path.join(self.scratch, "tmp")
        runtime = os.path.join(self.scratch, "runtime")
        os.makedirs(self.tmp)
        os.makedirs(runtime, mode=0o700)
        self.env = dict(os.environ)
        self.env.update({
            "QT_QPA_PLATFORM": "offscreen",
            "QT_FORCE_STDERR_LOGGING": "1",
            "TMPDIR": self.tmp,
            "XDG_RUNTIME_DIR": runtime,
            "LD_LIBRARY_PATH": self.emulib,
            "VELKORA_USBEMU_STATE": self.emu_state,
            "VELKORA_USBEMU_TRACE": self.trace,
        })
        self.cpu = CpuMeter(self.scratch)

    def builds(self):
        return [b for b in (self.after, self.before) if b]

    def close(self):
        self.cpu.close()
        shutil.rmtree(self.scratch, ignore_errors=True)

    # The emulated device -------------------------------------------------------------------

    def emu(self, *arguments):
        subprocess.run([self.ctl, "--state", self.emu_state, *arguments], check=True,
                       stdout=subprocess.DEVNULL, env=self.env)

    def prepare_device(self, present=True, leave_ms=1500):
        """One upgradable device (product 132, older firmware), or none."""
        self.emu("init", SERIAL)
        self.emu("leave-time", str(leave_ms))
        self.emu("write-otp", os.path.join(self.images, "otp_132.bin"))
        self.emu("write-flash", os.path.join(self.images, "fw_older.bin"))
        if not present:
            self.emu("detach")
        with open(self.trace, "w"):
            pass

    def trace_runs(self):
        """How many dfu-util runs the emulator has seen: each lists the bus once."""
        with open(self.trace, errors="replace") as trace:
            return sum(1 for line in trace if "device list:" in line)

    # Processes -------------------------------------------------------------------------------

    def spawn(self, argv, extra_env=None, cgroup=False):
        env = dict(self.env)
        env.update(extra_env or {})
        return Child(argv, env, self.cpu if cgroup else None)


class Child:
    """A child process whose output lines are read as they arrive, each with its arrival time."""

    def __init__(self, argv, env, cpu=None):
        self.started = time.monotonic()
        preexec = cpu.enter if cpu and cpu.kind != "proc" else None
        self.process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        start_new_session=True, preexec_fn=preexec)
        self.selector = selectors.DefaultSelector()
        self.partial = {}
        for name, stream in (("out", self.process.stdout), ("err", self.process.stderr)):
            os.set_blocking(stream.fileno(), False)
            self.selector.register(stream, selectors.EVENT_READ, name)
            self.partial[name] = b""
        self.lines = []  # (seconds since start, "out" or "err", text)
        self.open_streams = 2
        self.ended = False

    def _read(self, timeout):
        for key, _ in self.selector.select(timeout):
            name = key.data
            chunk = os.read(key.fileobj.fileno(), 65536)
            now = time.monotonic() - self.started
            if not chunk:
                self.selector.unregister(key.fileobj)
                self.open_streams -= 1
                continue
            data = self.partial[name] + chunk
            *complete, self.partial[name] = data.split(b"\n")
            for line in complete:
                self.lines.append((now, name, line.decode(errors="replace")))

    def wait_for(self, stream, pattern, timeout=60.0, start=0):
        """The first line from `start` on that matches: (index, seconds since start, text)."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        index = start
        while True:
            while index < len(self.lines):
                at, name, text = self.lines[index]
                if name == stream and regex.search(text):
                    return index, at, text
                index += 1
            remaining = deadline - time.monotonic()
            if remaining <= 0 or self.open_streams == 0:
                raise TimeoutError(f"no line matching {pattern!r} on std{stream}")
            self._read(min(remaining, 0.5))

    def drain(self, seconds):
        deadline = time.monotonic() + seconds
        while self.open_streams and time.monotonic() < deadline:
            self._read(deadline - time.monotonic())

    def peak_memory_mb(self):
        with open(f"/proc/{self.process.pid}/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024.0
        return float("nan")

    def end(self, sig=signal.SIGTERM, timeout=30.0):
        """Ends the child as a termination signal does (or, without a signal, lets it end by
        itself) and waits for its teardown."""
        if self.ended:
            return
        self.ended = True
        if sig is not None and self.process.poll() is None:
            os.killpg(self.process.pid, sig)
        deadline = time.monotonic() + timeout
        while self.process.poll() is None and time.monotonic() < deadline:
            self._read(0.1)
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
        self.drain(0.5)
        self.selector.close()
        self.process.stdout.close()
        self.process.stderr.close()


class CpuMeter:
    """CPU time of a process and all its children, in ms. A cgroup counts every descendant to
    the nanosecond; without one, /proc counts the process and the children it has reaped, in
    clock ticks."""

    def __init__(self, scratch):
        self.kind = "proc"
        self.path = None
        name = "velkora-bench-%d" % os.getpid()
        for base, kind in (("/sys/fs/cgroup/cpuacct", "v1"), ("/sys/fs/cgroup/cpu,cpuacct", "v1"),
                           ("/sys/fs/cgroup", "v2")):
            marker = "cpuacct.usage" if kind == "v1" else "cgroup.controllers"
            if not os.path.exists(os.path.join(base, marker)):
                continue
            try:
                os.mkdir(os.path.join(base, name))
            except OSError:
                continue
            self.kind, self.path = kind, os.path.join(base, name)
            break

    def enter(self):
        with open(os.path.join(self.path, "cgroup.procs"), "w") as procs:
            procs.write(str(os.getpid()))

    def read_ms(self, pid):
        if self.kind == "v1":
            with open(os.path.join(self.path, "cpuacct.usage")) as usage:
                return int(usage.read()) / 1e6
        if self.kind == "v2":
            with open(os.path.join(self.path, "cpu.stat")) as stat:
                for line in stat:
                    if line.startswith("usage_usec"):
                        return int(line.split()[1]) / 1e3
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        ticks = sum(int(f) for f in fields[11:15])
        return ticks * 1000.0 / os.sysconf("SC_CLK_TCK")

    def describe(self):
        return {"v1": "a cgroup (v1 cpuacct), every descendant counted to the nanosecond",
                "v2": "a cgroup (v2 cpu.stat), every descendant counted to the microsecond",
                "proc": "/proc/PID/stat of the process and its reaped children, in clock ticks"
                }[self.kind]

    def close(self):
        if self.path:
            try:
                os.rmdir(self.path)
            except OSError:
                pass


# Measurements -------------------------------------------------------------------------------

def wake_up(seconds=0.03):
    """Keeps the bench busy for a moment before a start-up run. A run that follows the tool's
    teardown (two seconds of sleep) otherwise starts on an idle machine and was measured about
    2 ms slower than the same program after a short run: the build listed after another one
    lost to it when both were the same build."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        pass


def startup_round(bench, results):
    """Spawn to the first state: the tool's "Starting sm_A" (logged as the machine enters its
    initial state) against the minimal program's first event loop pass, the minimal program
    having first run `dfu-util -V` as a child (the execution test the tool must make before its
    window). A second, tighter floor adds a bare `dfu-util -V` started from here instead."""
    bench.prepare_device(present=True)
    runs = [(build.label, [build.program], "Starting sm_A") for build in bench.builds()]
    runs += [("floor", [bench.minimal, bench.dfu_util, "-V"], "first state"),
             ("minimal", [bench.minimal], "first state"), ("version", None, None)]
    for label, argv, marker in rotate(runs, len(results.get("startup-minimal", []))):
        wake_up()
        if argv is None:
            started = time.monotonic()
            subprocess.run([bench.dfu_util, "-V"], env=bench.env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, check=True)
            results.setdefault("startup-version", []).append(
                (time.monotonic() - started) * 1000.0)
            continue
        child = bench.spawn(argv)
        try:
            _, at, _ = child.wait_for("err", re.escape(marker), timeout=60)
            results.setdefault("startup-" + label, []).append(at * 1000.0)
            if label == "minimal":
                results.setdefault("memory-minimal", []).append(child.peak_memory_mb())
        finally:
            child.end()
    results.setdefault("startup-bare-floor", []).append(results["startup-minimal"][-1]
                                                        + results["startup-version"][-1])


def idle_round(bench, results, device, window_s):
    """CPU of the program and its children while it polls, against a shell loop that runs the
    same `dfu-util -d 0483 -l` at the same pace (sleeping with bash's own `read -t`, so that the
    loop starts no process but dfu-util)."""
    key = "device" if device else "nodevice"
    interval = CONNECTED_INTERVAL_S if device else IDLE_INTERVAL_S
    fifo = os.path.join(bench.scratch, "never")
    if not os.path.exists(fifo):
        os.mkfifo(fifo)
    loop = ('exec 3<>"$1"; while :; do "$2" -d 0483 -l >/dev/null 2>&1; read -t "$3" -u 3; done')
    runs = [(build.label, build) for build in bench.builds()] + [("floor", None)]
    for label, build in rotate(runs, len(results.get(f"idle-{key}-floor", []))):
        bench.prepare_device(present=device)
        if build:
            child = bench.spawn([build.program], cgroup=True)
            child.wait_for("err", "Starting sm_A", timeout=60)
            if device:
                child.wait_for("err", "SM_B: entered B2", timeout=60)
        else:
            child = bench.spawn(["bash", "-c", loop, "bash", fifo, bench.dfu_util, str(interval)],
                                cgroup=True)
        try:
            child.drain(1.0)
            pid = child.process.pid
            cpu0, runs0, t0 = bench.cpu.read_ms(pid), bench.trace_runs(), time.monotonic()
            child.drain(window_s)
            cpu1, runs1, t1 = bench.cpu.read_ms(pid), bench.trace_runs(), time.monotonic()
            seconds = t1 - t0
            results.setdefault(f"idle-{key}-{label}", []).append((cpu1 - cpu0) / seconds)
            results.setdefault(f"polls-{key}-{label}", []).append((runs1 - runs0) / seconds)
            if build and device:
                results.setdefault("memory-idle-" + label, []).append(child.peak_memory_mb())
        finally:
            child.end()


COMMAND = re.compile(r'^Start  "([^"]*)" \((.*)\)$')


def upgrade_run(bench, build, results):
    """One whole upgrade through the end-to-end driver: click to the write's start (the "Start
    ... -D" line) and click to "Done", with a device that restarts at once."""
    bench.prepare_device(present=True, leave_ms=0)
    script = f"enabled;click;format={DONE_FORMAT};close"
    child = bench.spawn([build.appdriver], {"VELKORA_APPDRIVER_SCRIPT": script})
    try:
        click, t_click, _ = child.wait_for("out", r"^e2e \d+ step click$", timeout=60)
        runs_at_click = bench.trace_runs()
        _, t_write, _ = child.wait_for("err", r'^Start .*"-D"', timeout=60)
        done, t_done, _ = child.wait_for("out", r"^e2e \d+ format " + re.escape(DONE_FORMAT),
                                         timeout=120)
        runs = bench.trace_runs() - runs_at_click
        results.setdefault("memory-upgrade-" + build.label, []).append(child.peak_memory_mb())
        # The script closes the window once "Done" shows.
        child.end(sig=None)
    finally:
        child.end()
    results.setdefault("click-write-" + build.label, []).append((t_write - t_click) * 1000.0)
    results.setdefault("click-done-" + build.label, []).append((t_done - t_click) * 1000.0)
    results.setdefault("runs-" + build.label, []).append(runs)
    commands = []
    for _, name, text in child.lines[click:done]:
        match = COMMAND.match(text)
        if name == "err" and match:
            commands.append((match.group(1), re.findall(r'"((?:[^"\\]|\\.)*)"', match.group(2))))
    return commands


def replay_run(bench, commands, results):
    """The floor of an upgrade: the dfu-util commands the program ran from the click to "Done",
    back to back in one shell, with the lists the worker makes before each step and the one pause
    that remains (the worker's idle pause after the device has left)."""
    if not commands:
        return
    work = os.path.dirname(commands[-1][0])
    replay = os.path.join(bench.scratch, "replay")
    shutil.rmtree(replay, ignore_errors=True)
    os.makedirs(replay)
    shutil.copy(bench.firmware, replay)

    def shell(arguments):
        remapped = [a.replace(work, replay) for a in arguments]
        return '"$D" ' + " ".join("'%s'" % a for a in remapped) + " >/dev/null 2>&1"

    download = [c for c in commands if "-D" in c[1]][-1]
    after_write = commands[commands.index(download) + 1:]
    reads, verify = after_write[:-1], after_write[-1]
    lines = ['D="$1"', "exec 3<>\"$2\"", 'echo "$EPOCHREALTIME"',
             '"$D" -d 0483 -l >/dev/null 2>&1', 'echo "$EPOCHREALTIME"', shell(download[1]),
             f"read -t {IDLE_INTERVAL_S} -u 3", '"$D" -d 0483 -l >/dev/null 2>&1']
    lines += [shell(c[1]) for c in reads]
    lines += ['"$D" -d 0483 -l >/dev/null 2>&1', shell(verify[1]), 'echo "$EPOCHREALTIME"']
    script = os.path.join(bench.scratch, "replay.sh")
    with open(script, "w") as out:
        out.write("\n".join(lines) + "\n")
    fifo = os.path.join(bench.scratch, "never")
    if not os.path.exists(fifo):
        os.mkfifo(fifo)

    bench.prepare_device(present=True, leave_ms=0)
    done = subprocess.run(["bash", script, bench.dfu_util, fifo], env=bench.env,
                          stdout=subprocess.PIPE, text=True, check=True)
    stamps = [float(s.replace(",", ".")) for s in done.stdout.split()]
    results.setdefault("click-write-floor", []).append((stamps[1] - stamps[0]) * 1000.0)
    results.setdefault("click-done-floor", []).append((stamps[2] - stamps[0]) * 1000.0)
    results.setdefault("runs-floor", []).append(bench.trace_runs())


def rotate(items, shift):
    """The same runs, starting one further on each round, so that none is always first."""
    shift %= len(items)
    return items[shift:] + items[:shift]


# Report -------------------------------------------------------------------------------------

def median(results, key):
    values = results.get(key)
    return statistics.median(values) if values else None


def cell(value, digits=0, unit=""):
    if value is None:
        return "—"
    return f"{value:.{digits}f}{unit}"


def paired_ratio(results, key, label, floor_key=None):
    """The median of the rounds' own ratios: each run against the floor of its round, so that a
    machine that grows busier during the bench changes the figures but hardly the ratios."""
    values = results.get(f"{key}-{label}")
    floors = results.get(floor_key or f"{key}-floor")
    if not values or not floors:
        return "—"
    ratios = [v / f for v, f in zip(values, floors) if f]
    return f"{statistics.median(ratios):.2f} ×" if ratios else "—"


def machine_text():
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    qt = "Qt 5"
    try:
        qt = "Qt " + subprocess.run(["qmake", "-query", "QT_VERSION"], capture_output=True,
                                    text=True).stdout.strip()
    except OSError:
        pass
    load = os.getloadavg()
    return (f"{model}, {os.cpu_count()} cores, Linux {platform.release()}, {qt}; "
            f"load average {load[0]:.1f} at the end of the run")


def report(bench, args, results, before_name):
    rows = [
        # key, what, floor text, unit, digits, goal
        ("startup", "Start-up to the first state (ms)",
         "minimal Qt widgets program that first runs `dfu-util -V` as its child", "", 0,
         "≤ 1.3 ×"),
        ("startup", "Start-up, against a tighter floor (ms)",
         "minimal Qt widgets program + a bare `dfu-util -V` from the bench", "", 0, "—"),
        ("idle-nodevice", "Idle CPU, no device (ms CPU per s, program + children)",
         "shell loop: `dfu-util -d 0483 -l` every 0.5 s", "", 1, "≤ 1.15 ×"),
        ("idle-device", "Idle CPU, one device (ms CPU per s, program + children)",
         "shell loop: `dfu-util -d 0483 -l` every 1 s", "", 1, "≤ 1.15 ×"),
        ("click-write", "Click to write start (ms)",
         "one `dfu-util -l` (the list before the write)", "", 0, "—"),
        ("click-done", "Click to \"Done\", device back at once (ms)",
         "the same dfu-util commands back to back + the 0.5 s pause", "", 0, "≤ 1.1 ×"),
    ]
    have_before = bench.before is not None
    out = []
    out.append("# Performance\n")
    out.append("Where a user waits, measured against what the task itself costs. Regenerate with "
               "`tools/bench/run.sh [BUILD_DIR] [--before COMMIT]` (run by hand, not by "
               "`scripts/test`; about a quarter of an hour).\n")
    out.append(f"Measured on {datetime.date.today().isoformat()}: {machine_text()}. Real mode "
               "against the emulated bootloader (`tests/usbemu`), offscreen platform. Each "
               "figure is the median of runs interleaved, round by round, with the runs of its floor"
               + (" and of the \"before\" build" if have_before else "") + "; each ratio is the "
               "median of the rounds' own ratios (a run against the floor of its round), which a "
               "machine that grows busier during the bench changes little. The machine may be "
               "shared with other work, so single runs vary; they are listed below the table.\n")
    if have_before:
        out.append(f"\"Before\" is {before_name}, built and measured in the same rounds.\n")
    head = "| what | floor | floor value |"
    line = "|---|---|---|"
    if have_before:
        head += " before | before ratio |"
        line += "---|---|"
    head += " after | after ratio | goal |"
    line += "---|---|---|"
    out.append(head)
    out.append(line)
    for key, what, floor_text, unit, digits, goal in rows:
        # The tighter start-up floor is the second row of the same runs.
        floor_key = "startup-bare-floor" if "bare" in floor_text else f"{key}-floor"
        floor = median(results, floor_key)
        row = f"| {what} | {floor_text} | {cell(floor, digits)} |"
        for label in ("before", "after") if have_before else ("after",):
            value = median(results, f"{key}-{label}")
            row += f" {cell(value, digits)} | {paired_ratio(results, key, label, floor_key)} |"
        out.append(row + f" {goal} |")
    floor = median(results, "memory-minimal")
    for key, what in (("memory-idle", "Peak memory, started and one device identified (MB)"),
                      ("memory-upgrade", "Peak memory, end-to-end driver after a whole upgrade "
                                         "(MB)")):
        row = f"| {what} | minimal Qt widgets program (VmHWM) | {cell(floor, 1)} |"
        for label in ("before", "after") if have_before else ("after",):
            value = median(results, f"{key}-{label}")
            shown = f"{value / floor:.2f} ×" if value is not None and floor else "—"
            row += f" {cell(value, 1)} | {shown} |"
        out.append(row + " keep |")
    hidden = "| Windows hidden before the teardown pause | — | — |"
    if have_before:
        hidden += " no | — |"
    hidden += " yes (`tests/tst_application.cpp`) | — | yes |"
    out.append(hidden)
    out.append("")
    minimal = median(results, "startup-minimal")
    version = median(results, "startup-version")
    if minimal is not None and version is not None:
        out.append(f"The minimal program shows one window with one label (median {minimal:.0f} "
                   "ms to its first state without a child). The tighter start-up floor is, per "
                   "round, its time plus that of a bare `dfu-util -V` started from the bench "
                   f"(median {version:.0f} ms): it leaves out what starting a child from a Qt "
                   "process costs.\n")
    for key, what in (("polls-nodevice", "no device"), ("polls-device", "one device")):
        parts = [f"{label} {median(results, f'{key}-{label}'):.2f}"
                 for label in ("floor", "before", "after")
                 if median(results, f"{key}-{label}") is not None]
        out.append(f"- dfu-util runs per second while idle, {what}: " + ", ".join(parts) + ".")
    parts = [f"{label} {median(results, f'runs-{label}'):.0f}"
             for label in ("floor", "before", "after") if median(results, f"runs-{label}")]
    out.append("- dfu-util runs from the click to \"Done\" (emulator trace): "
               + ", ".join(parts) + ".")
    out.append(f"- CPU time is read from {bench.cpu.describe()}.")
    out.append("- Start-up ends at the first state: the tool's \"Starting sm_A\" line, which it "
               "logs as the state machine enters its initial state (status line shown), and the "
               "minimal program's first pass of its event loop. Click times run from the "
               "driver's click to the \"Start ... -D\" line and to the bar's \"Done\" text; the "
               "floor's times come from the same commands in one bash script. Each start-up "
               "run follows 30 ms of work by the bench, so that none starts on a machine left "
               "idle by the teardown before it (without that, the same build measured about "
               "2 ms slower second in a round than first).\n")
    out.append("## Runs\n")
    out.append("```")
    for key in sorted(results):
        values = " ".join(f"{v:.1f}" for v in results[key])
        out.append(f"{key}: {values}")
    out.append("```")
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True, help="build directory measured as 'after'")
    parser.add_argument("--before", help="build directory measured as 'before'")
    parser.add_argument("--before-name", default="an earlier build",
                        help="how the report names the 'before' build")
    parser.add_argument("--out", required=True, help="the Markdown file to write")
    parser.add_argument("--rounds", type=int, default=25, help="start-up rounds")
    parser.add_argument("--idle-rounds", type=int, default=7)
    parser.add_argument("--idle-seconds", type=float, default=10.0)
    parser.add_argument("--upgrade-rounds", type=int, default=9)
    args = parser.parse_args()

    bench = Bench(args)
    results = {}
    try:
        print(f"bench: start-up, {args.rounds} rounds", flush=True)
        for _ in range(args.rounds):
            startup_round(bench, results)
        for device in (False, True):
            print(f"bench: idle CPU, {'one device' if device else 'no device'}, "
                  f"{args.idle_rounds} rounds of {args.idle_seconds:.0f} s", flush=True)
            for _ in range(args.idle_rounds):
                idle_round(bench, results, device, args.idle_seconds)
        print(f"bench: click to write and to \"Done\", {args.upgrade_rounds} rounds", flush=True)
        for n in range(args.upgrade_rounds):
            for build in rotate(bench.builds(), n):
                commands = upgrade_run(bench, build, results)
                if build is bench.after:
                    replay_run(bench, commands, results)
        text = report(bench, args, results, args.before_name)
    finally:
        bench.close()
    with open(args.out, "w") as out:
        out.write(text)
    print(text)


if __name__ == "__main__":
    main()
