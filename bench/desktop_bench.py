"""Shared part of bench/desktop-start and bench/desktop-memory: a virtual display, the
reference program (a minimal GTK + WebKitGTK program, compiled here from webkit_min.c), and
the measurements of one started program: the time until its page's text reaches the probe
file, and the proportional set size of its process tree."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

BENCH = os.path.dirname(os.path.abspath(__file__))


def build_reference(tmp):
    """Compiles the reference program into tmp and returns its path."""
    out = os.path.join(tmp, "webkit-min")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "gtk+-3.0", "webkit2gtk-4.1"],
                           check=True, capture_output=True, text=True).stdout.split()
    subprocess.run(["cc", "-O2", "-o", out, os.path.join(BENCH, "webkit_min.c")] + flags,
                   check=True)
    return out


class Xvfb:
    """A virtual display for the whole run; DISPLAY is set in os.environ."""

    def __enter__(self):
        self.name = ":%d" % (150 + (os.getpid() + 500) % 700)
        self.proc = subprocess.Popen(["Xvfb", self.name, "-screen", "0", "1280x800x24",
                                      "-nolisten", "tcp"], stderr=subprocess.DEVNULL)
        socket = "/tmp/.X11-unix/X" + self.name[1:]
        for _ in range(300):
            if os.path.exists(socket):
                break
            time.sleep(0.05)
        os.environ["DISPLAY"] = self.name
        os.environ["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1"
        return self

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait()


def tree(pid):
    """The process and all its descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def pss_kib(pid):
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def comm(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return "?"


class Started:
    """One program started on the display, its page text probed into a file of its own."""

    def __init__(self, argv, env, probe):
        self.probe = probe
        self.t0 = time.perf_counter()
        self.proc = subprocess.Popen(argv, env=dict(os.environ, DZ_PAGE_PROBE_FILE=probe, **env),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def wait_for_text(self, marker, limit=60.0):
        """Seconds from the start until the probe file holds `marker` (a text, or a test of
        the whole page text)."""
        test = marker if callable(marker) else (lambda text: marker in text)
        while time.perf_counter() - self.t0 < limit:
            try:
                with open(self.probe, encoding="utf-8", errors="replace") as f:
                    if test(f.read()):
                        return time.perf_counter() - self.t0
            except OSError:
                pass
            if self.proc.poll() is not None:
                break
            time.sleep(0.002)
        self.stop()
        sys.exit("no %r in the page of %s; stderr:\n%s" %
                 (marker, self.proc.args[0], self.proc.stderr.read().decode(errors="replace")))

    def pss_by_process(self):
        return [(p, comm(p), pss_kib(p)) for p in tree(self.proc.pid)]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        try:
            os.unlink(self.probe)
        except OSError:
            pass


def median(values):
    s = sorted(values)
    n = len(s)
    return s[n // 2] if n % 2 else (s[n // 2 - 1] + s[n // 2]) / 2


def scratch():
    return tempfile.mkdtemp(prefix="dz-desktop-bench-")


CONNECT_SCREEN = "Подключение к серверу"


def folders_env(tmp):
    """The program's four folders below the scratch folder."""
    return {"XDG_%s_HOME" % name.upper(): os.path.join(tmp, name)
            for name in ("config", "state", "data", "cache")}


def bench_start(desktop, runs):
    tmp = scratch()
    try:
        ref = build_reference(tmp)
        config = os.path.join(tmp, "config")
        with Xvfb():
            desktop_env = folders_env(tmp)
            # The warm-up start creates the data folder, the journal and the page's caches.
            for argv, env, marker in (([desktop], desktop_env, CONNECT_SCREEN),
                                      ([ref], {}, "Dozerezad Odududa")):
                s = Started(argv, env, os.path.join(tmp, "probe"))
                s.wait_for_text(marker)
                s.stop()
            times = {"desktop": [], "reference": []}
            for i in range(runs):
                for name, argv, env, marker in (
                        ("desktop", [desktop], desktop_env, CONNECT_SCREEN),
                        ("reference", [ref], {}, "Dozerezad Odududa")):
                    s = Started(argv, env, os.path.join(tmp, "probe-%s-%d" % (name, i)))
                    times[name].append(s.wait_for_text(marker))
                    s.stop()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    md, mr = median(times["desktop"]), median(times["reference"])
    print("%d runs each, exec to the page's text in the probe file" % runs)
    for name, m in (("desktop  ", md), ("reference", mr)):
        print("%s median %6.0f ms   runs %s" % (name, m * 1000,
                                              " ".join("%.0f" % (t * 1000) for t in times[name.strip()])))
    print("ratio: %.2f" % (md / mr))


def start_devserver(devserver, tmp):
    """The development server on a free loopback port: its URL and the demo user's token."""
    out = open(os.path.join(tmp, "devserver.out"), "w+")
    proc = subprocess.Popen([devserver, "--listen", "127.0.0.1:0", "--state",
                             os.path.join(tmp, "devserver-state.json")],
                            stdout=out, stderr=subprocess.DEVNULL)
    for _ in range(600):
        out.seek(0)
        lines = dict(l.split(": ", 1) for l in out.read().splitlines() if ": " in l)
        if "url" in lines and "token demo" in lines:
            return proc, lines["url"], lines["token demo"]
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    sys.exit("the development server did not start")


# The development server's first agent has a history of 300 messages; the connected desktop
# opens the first agent's chat, whose last message is this one.
LAST_OF_300 = "Ответ 300:"


def chat_open(text):
    return CONNECT_SCREEN not in text and LAST_OF_300 in text


def module_footprint(pid, executable):
    """Resident KiB of the executable's own mappings and of the desktop module's memory file."""
    exe_rss = memfd_rss = 0
    current = None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            first = line.split()
            if "-" in first[0] and len(first) >= 5 and ":" in first[3]:
                path = line.split(None, 5)[5].strip() if len(first) >= 6 else ""
                current = ("exe" if path == executable else
                           "memfd" if path.startswith("/memfd:dozerezad-desktop") else None)
            elif first[0] == "Rss:" and current == "exe":
                exe_rss += int(first[1])
            elif first[0] == "Rss:" and current == "memfd":
                memfd_rss += int(first[1])
    return exe_rss, memfd_rss


def bench_memory(desktop, devserver, connector, runs, idle):
    tmp = scratch()
    server = None
    try:
        ref = build_reference(tmp)
        config = os.path.join(tmp, "config")
        os.makedirs(os.path.join(config, "dozerezad-odududa"), mode=0o700)
        server, url, token = start_devserver(devserver, tmp)
        subprocess.run([connector, os.path.join(config, "dozerezad-odududa"), url, token],
                       check=True, stdout=subprocess.DEVNULL)
        totals = {"desktop": [], "reference": []}
        detail = {}
        with Xvfb():
            for i in range(runs):
                for name, argv, env, marker in (
                        ("desktop", [desktop], folders_env(tmp), chat_open),
                        ("reference", [ref], {}, "Dozerezad Odududa")):
                    s = Started(argv, env, os.path.join(tmp, "probe-%s-%d" % (name, i)))
                    s.wait_for_text(marker)
                    time.sleep(idle)
                    procs = s.pss_by_process()
                    totals[name].append(sum(k for _, _, k in procs))
                    detail[name] = procs
                    if name == "desktop":
                        detail["module"] = module_footprint(s.proc.pid, desktop)
                    s.stop()
    finally:
        if server:
            server.terminate()
            server.wait()
        shutil.rmtree(tmp, ignore_errors=True)
    md, mr = median(totals["desktop"]), median(totals["reference"])
    print("%d runs each; proportional set size of the process tree after %d s idle "
          "(the desktop connected, its chat of 300 messages open)" % (runs, idle))
    for name, m in (("desktop", md), ("reference", mr)):
        print("%-9s median %7.1f MiB   runs %s" % (name, m / 1024,
                                                  " ".join("%.1f" % (t / 1024) for t in totals[name])))
        print("          last run: " + ", ".join("%s %.1f" % (c, k / 1024) for _, c, k in detail[name]))
    exe_rss, memfd_rss = detail["module"]
    print("desktop host: executable's pages resident %.1f MiB, module's memory file mapped %.1f MiB"
          % (exe_rss / 1024, memfd_rss / 1024))
    print("ratio: %.2f" % (md / mr))


if __name__ == "__main__":
    mode = sys.argv[1] if len(sys.argv) > 1 else ""
    if mode == "start" and len(sys.argv) == 4:
        bench_start(sys.argv[2], int(sys.argv[3]))
    elif mode == "memory" and len(sys.argv) == 7:
        bench_memory(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), int(sys.argv[6]))
    else:
        sys.exit("usage: desktop_bench.py start DESKTOP RUNS\n"
                 "       desktop_bench.py memory DESKTOP DEVSERVER CONNECTOR RUNS IDLE_SECONDS")
