#!/usr/bin/env python3
"""Start-up and idle cost of the app, side by side with an empty Qt Widgets program.

Runs the built app (quilvpn) and the yardstick (quil-empty-window, a window of the app's size and
nothing else) offscreen, each in a fresh home folder, and reads the moments both log:

  first line        the first log line (the app's "initializing [directories]"; the yardstick's
                    first statement in main)
  bootstrap         the app's "bootstrap took" line; the yardstick's window asked to show
  first frame       the main window's first frame ("first frame drawn" on both)
  cpu to frame      the CPU time all threads used up to the first frame (load hardly moves it)

each in milliseconds from the moment the program was started, as medians over the runs, and the
app's median over the yardstick's. Then it leaves one copy of each running: the app with its
window shown, the app started hidden (silent start) and the yardstick, and reports their peak and
settled resident memory (after --settle seconds), their threads, and the share of one core they
used over the next --cpu-seconds while nobody touched them. The two apps take turns (the shown one
beside the yardstick first): the tunnel helper serves one app at a time.

  bench/startup/startup_bench.py [--build build/release] [--runs 15] [--settle 10] [--cpu-seconds 60]
                                 [--home-from FOLDER] [--user NAME]

The programs inherit this script's environment, so run beside the stand-in service
(scripts/with-service) with --home-from a home whose access was activated, they start at the home
screen rather than the access page. Without a usable tunnel helper the permission page covers
that home; bench/startup/with-helper runs the build's helper for the command it is given, and
--user starts the programs as that ordinary user (the helper refuses root), for example as root:

  scripts/with-service build/release/bin/quil-service DATA -- bench/startup/with-helper build/release \
      -- bench/startup/startup_bench.py --home-from HOME --user nobody

The goals it is read against are in docs/architecture.md ("Start-up and idle cost").
"""

import argparse
import collections
import datetime
import json
import os
import pathlib
import pwd
import re
import selectors
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

LINE = re.compile(r"^(\d\d):(\d\d):(\d\d)\.(\d{3,6}) ")
FRAME_SIZE = re.compile(r"first frame drawn \[(\d+)x(\d+)\]")
MARKS = ("first line", "bootstrap", "first frame")
APP_MARKS = {"bootstrap": "[bootstrap] bootstrap took [", "first frame": "first frame drawn"}
EMPTY_MARKS = {"bootstrap": "[empty] ready", "first frame": "[empty] first frame drawn"}
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
MIB = 1024 * 1024


def seconds_of_day(match):
    hours, minutes, seconds, fraction = match.groups()
    return int(hours) * 3600 + int(minutes) * 60 + int(seconds) + int(fraction) / 10 ** len(fraction)


def now_of_day():
    # The programs log the time of day in UTC (their TZ is set so); the day's turn is handled below.
    now = datetime.datetime.now(datetime.timezone.utc)
    return now.hour * 3600 + now.minute * 60 + now.second + now.microsecond / 1e6


class Run:
    """One started program in its own home folder, with its output read as it comes."""

    # A home to copy into every fresh one (`--home-from`), e.g. one whose access is activated.
    template = None
    # The ordinary user the programs run as (`--user`), or None for this script's own.
    user = None

    def __init__(self, command, marks, silent=False):
        self.home = tempfile.mkdtemp(prefix="quil-startup-")
        if Run.template:
            shutil.copytree(Run.template, self.home, dirs_exist_ok=True, symlinks=True)
        runtime = os.path.join(self.home, "runtime")
        shutil.rmtree(runtime, ignore_errors=True)
        os.mkdir(runtime, 0o700)
        if silent:
            folder = pathlib.Path(self.home, ".local/share/Quil VPN")
            folder.mkdir(parents=True, mode=0o700, exist_ok=True)
            file = folder / "preferences.json"
            preferences = json.loads(file.read_text()) if file.exists() else {
                "string": {}, "bool": {}, "int": {"preferences_version": 1}, "double": {}, "stringList": {}}
            preferences["bool"]["silent_start"] = True
            file.write_text(json.dumps(preferences))
        env = dict(os.environ, HOME=self.home, XDG_RUNTIME_DIR=runtime, TZ="UTC", QT_QPA_PLATFORM="offscreen")
        for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "DISPLAY",
                     "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
            env.pop(name, None)
        if Run.user:
            command = self.as_user(command, env)
        self.marks = marks
        self.seen = {}
        self.size = None
        self.started = now_of_day()
        self.process = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        start_new_session=True)
        self.selector = selectors.DefaultSelector()
        self.selector.register(self.process.stdout, selectors.EVENT_READ)
        self.pending = b""
        # The latest lines, to say why a program ended before its time.
        self.tail = collections.deque(maxlen=15)

    def as_user(self, command, env):
        """Hands the home to Run.user and returns the command that starts as that user.

        Files the environment names (the stand-in service's CA and console device) may sit in a
        folder only this script's user reads: the program gets copies in its home."""
        for name in ("QUIL_SERVICE_CA", "QUIL_CONSOLE_DEVICE_FILE"):
            if env.get(name):
                env[name] = shutil.copy(env[name], os.path.join(self.home, name.lower()))
        account = pwd.getpwnam(Run.user)
        for folder, _, files in os.walk(self.home):
            for entry in [folder] + [os.path.join(folder, file) for file in files]:
                os.lchown(entry, account.pw_uid, account.pw_gid)
        return ["setpriv", f"--reuid={account.pw_uid}", f"--regid={account.pw_gid}", "--clear-groups"] + command

    def offset_ms(self, match):
        seconds = seconds_of_day(match) - self.started
        if seconds < -43200:
            seconds += 86400
        return seconds * 1000

    def read_until(self, wanted, limit):
        """Reads output until every mark in `wanted` was seen or `limit` seconds passed."""
        deadline = time.monotonic() + limit
        while not all(mark in self.seen for mark in wanted):
            left = deadline - time.monotonic()
            if left <= 0 or self.process.poll() is not None and not self.selector.select(0):
                missing = [mark for mark in wanted if mark not in self.seen]
                raise RuntimeError(f"{self.process.args[0]}: no {', '.join(missing)} mark within {limit} s")
            for key, _ in self.selector.select(left):
                chunk = os.read(key.fd, 65536)
                if not chunk:
                    self.selector.unregister(key.fileobj)
                    continue
                self.feed(chunk)

    def feed(self, chunk):
        self.pending += chunk
        *lines, self.pending = self.pending.split(b"\n")
        for line in lines:
            self.take(line.decode("utf-8", "replace"))

    def take(self, line):
        self.tail.append(line)
        match = LINE.match(line)
        if not match:
            return
        if "first line" not in self.seen:
            self.seen["first line"] = self.offset_ms(match)
        for mark, text in self.marks.items():
            if mark not in self.seen and text in line:
                self.seen[mark] = self.offset_ms(match)
                if mark == "first frame":
                    self.cpu_to_frame = self.busy_ms()
        size = FRAME_SIZE.search(line)
        if size:
            self.size = f"{size.group(1)}x{size.group(2)}"

    def drain(self):
        # Output nobody reads would eventually stop a chatty program on a full pipe.
        for key, _ in self.selector.select(0):
            chunk = os.read(key.fd, 65536)
            if not chunk:
                self.selector.unregister(key.fileobj)
            self.feed(chunk)

    def proc(self, name):
        return pathlib.Path(f"/proc/{self.process.pid}/{name}").read_text()

    def memory(self):
        if self.process.poll() is not None:
            self.drain()
            raise RuntimeError(f"{self.process.args[-1]} ended with status {self.process.returncode} before its "
                               "time; its last lines:\n  " + "\n  ".join(self.tail))
        fields = dict(line.split(":", 1) for line in self.proc("status").splitlines() if ":" in line)
        kib = lambda name: int(fields[name].split()[0])
        # The kernel updates the high-water mark only now and then: the largest reading seen counts too.
        self.peak = max(getattr(self, "peak", 0), kib("VmHWM") * 1024, kib("VmRSS") * 1024)
        return {"peak": self.peak, "resident": kib("VmRSS") * 1024, "threads": int(fields["Threads"])}

    def busy_ms(self):
        """CPU time of all threads so far, to the nanosecond (schedstat), in milliseconds.

        Read when the mark arrives, so it may include a little work done after it; unlike the
        wall-clock marks it hardly moves with the machine's load."""
        total = 0
        for task in os.listdir(f"/proc/{self.process.pid}/task"):
            try:
                total += int(pathlib.Path(f"/proc/{self.process.pid}/task/{task}/schedstat").read_text().split()[0])
            except (FileNotFoundError, ProcessLookupError):
                pass
        return total / 1e6

    def cpu_seconds(self):
        # utime and stime follow the command's closing parenthesis: fields 14 and 15 of the line.
        after_name = self.proc("stat").rsplit(")", 1)[1].split()
        return (int(after_name[11]) + int(after_name[12])) / CLOCK_TICKS

    def stop(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        self.selector.close()
        self.process.stdout.close()
        shutil.rmtree(self.home, ignore_errors=True)


def start_up(app, empty, runs, limit):
    figures = {"app": {mark: [] for mark in MARKS + ("cpu to frame",)}, "empty": {mark: [] for mark in MARKS + ("cpu to frame",)}}
    size = None
    # The two alternate, so a change in the machine's load reaches both alike.
    for _ in range(runs):
        run = Run([app], APP_MARKS)
        try:
            run.read_until(MARKS, limit)
            size = run.size or size
        finally:
            run.stop()
        for mark in MARKS:
            figures["app"][mark].append(run.seen[mark])
        figures["app"]["cpu to frame"].append(run.cpu_to_frame)
        run = Run([empty, size or "1060x760"], EMPTY_MARKS)
        try:
            run.read_until(MARKS, limit)
        finally:
            run.stop()
        for mark in MARKS:
            figures["empty"][mark].append(run.seen[mark])
        figures["empty"]["cpu to frame"].append(run.cpu_to_frame)
    return figures, size


def idle(app, empty, size, settle, window, limit):
    # The shown app and the yardstick run side by side, then the hidden app alone: the tunnel helper
    # serves one app at a time, so of two apps run together the one that reached it first showed
    # its home and the other the permission page, whichever it was.
    rounds = [
        {"app, window shown": (lambda: Run([app], APP_MARKS), ("first frame",)),
         "empty program": (lambda: Run([empty, size or "1060x760"], EMPTY_MARKS), ("first frame",))},
        {"app, started hidden": (lambda: Run([app], APP_MARKS, silent=True), ("bootstrap",))},
    ]
    results = {}
    for programs in rounds:
        results.update(idle_round(programs, settle, window, limit))
    return {name: results[name] for name in ("app, window shown", "app, started hidden", "empty program")}


def idle_round(programs, settle, window, limit):
    runs = {}
    try:
        for name, (start, wanted) in programs.items():
            runs[name] = (start(), wanted)
        for run, wanted in runs.values():
            run.read_until(wanted, limit)
        settle_until = time.monotonic() + settle
        while time.monotonic() < settle_until:
            for run, _ in runs.values():
                run.drain()
                run.memory()
            time.sleep(0.2)
        results = {}
        for name, (run, _) in runs.items():
            results[name] = run.memory()
            results[name]["cpu"] = run.cpu_seconds()
        started = time.monotonic()
        end = started + window
        while time.monotonic() < end:
            for run, _ in runs.values():
                run.drain()
            time.sleep(0.2)
        elapsed = time.monotonic() - started
        for name, (run, _) in runs.items():
            used = run.cpu_seconds() - results[name]["cpu"]
            results[name]["cpu"] = 100.0 * used / elapsed
            results[name]["peak"] = run.memory()["peak"]
        return results
    finally:
        for run, _ in runs.values():
            run.stop()


def main():
    here = pathlib.Path(__file__).resolve().parents[2]
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=str(here / "build/release"), help="build folder (default build/release)")
    parser.add_argument("--runs", type=int, default=15, help="start-ups of each program (default 15)")
    parser.add_argument("--settle", type=float, default=10, help="seconds of idling before memory is read")
    parser.add_argument("--cpu-seconds", type=float, default=60, help="seconds over which idle CPU is measured")
    parser.add_argument("--limit", type=float, default=30, help="seconds a start-up may take before it fails")
    parser.add_argument("--skip-idle", action="store_true", help="measure the start-up only")
    parser.add_argument("--home-from", help="a home folder copied into every fresh home (e.g. with an activated "
                        "access, run beside the stand-in service through scripts/with-service)")
    parser.add_argument("--user", help="run the programs as this ordinary user (beside bench/startup/with-helper, "
                        "whose helper refuses root)")
    options = parser.parse_args()
    Run.template = options.home_from
    Run.user = options.user

    app = os.path.join(options.build, "bin/quilvpn")
    empty = os.path.join(options.build, "bin/quil-empty-window")
    for program in (app, empty):
        if not os.access(program, os.X_OK):
            sys.exit(f"{program} is missing: build the release flavour first (scripts/build release)")

    figures, size = start_up(app, empty, options.runs, options.limit)
    print(f"start-up, {options.runs} runs each, window {size or 'unknown'}, ms from the start (median / min / max)")
    print(f"  {'mark':<14}{'app':>24}{'empty program':>24}{'ratio':>8}")
    for mark in MARKS + ("cpu to frame",):
        spread = lambda values: f"{statistics.median(values):6.1f} /{min(values):6.1f} /{max(values):6.1f}"
        app_median = statistics.median(figures["app"][mark])
        empty_median = statistics.median(figures["empty"][mark])
        print(f"  {mark:<14}{spread(figures['app'][mark]):>24}{spread(figures['empty'][mark]):>24}"
              f"{app_median / empty_median:7.2f}x")

    if options.skip_idle:
        return
    results = idle(app, empty, size, options.settle, options.cpu_seconds, options.limit)
    print(f"idle: memory after {options.settle:g} s, CPU over the next {options.cpu_seconds:g} s")
    print(f"  {'program':<22}{'peak MiB':>10}{'settled MiB':>13}{'threads':>9}{'CPU % of a core':>17}")
    for name, result in results.items():
        print(f"  {name:<22}{result['peak'] / MIB:10.1f}{result['resident'] / MIB:13.1f}{result['threads']:9d}"
              f"{result['cpu']:17.2f}")


if __name__ == "__main__":
    main()
