"""Start-up of quellvista: the time to the empty window's first frame, offscreen and under a virtual X display
(Xvfb with openbox), and optionally to the first image of a file. Each run is timed twice: by the program's
own report (from main: "first frame after N ms" / "first image after N ms") and from the moment the process
is started (which adds the loading of the program and its libraries). Prints medians of RUNS runs.

Usage: first_frame.py QUELLVISTA [RUNS] [--display :N] [--image PATH]
(pin it: taskset -c 0,1 python3 first_frame.py ...)
"""
import os
import statistics
import subprocess
import sys
import time

args = sys.argv[1:]
QUELLVISTA = args.pop(0)
RUNS = int(args.pop(0)) if args and args[0].isdigit() else 9
DISPLAY = args[args.index("--display") + 1] if "--display" in args else None
IMAGE = args[args.index("--image") + 1] if "--image" in args else None


def one_run(env, command, prefix):
    start = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
    for line in process.stdout:
        if line.startswith(prefix):
            from_start = (time.perf_counter() - start) * 1000.0
            process.stdout.read()
            process.wait(timeout=300)
            return int(line[len(prefix):].split()[0]), from_start
    process.wait(timeout=300)
    raise RuntimeError("no report %r from %s" % (prefix, command))


def report(name, env, command, prefix):
    runs = [one_run(env, command, prefix) for _ in range(RUNS)]
    own = statistics.median(r[0] for r in runs)
    total = statistics.median(r[1] for r in runs)
    print("%-34s median %4.0f ms from main, %4.0f ms from process start  (runs %s)"
          % (name, own, total, [r[0] for r in runs]))
    sys.stdout.flush()


def cases(env, where):
    report("first frame, " + where, env, [QUELLVISTA, "--startup-time"], "quellvista: first frame after ")
    if IMAGE:
        report("first image, " + where, env, [QUELLVISTA, "--first-image", IMAGE], "quellvista: first image after ")


base = dict(os.environ, XDG_CONFIG_HOME=os.environ.get("XDG_CONFIG_HOME", "/tmp/qv-first-frame-config"))
cases(dict(base, QT_QPA_PLATFORM="offscreen"), "offscreen")

if DISPLAY:
    server = subprocess.Popen(["Xvfb", DISPLAY, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    x_env = dict(base, DISPLAY=DISPLAY, QT_QPA_PLATFORM="xcb")
    try:
        # The server is ready when a client can query it.
        for _ in range(200):
            if subprocess.run(["xdpyinfo"], env=x_env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0:
                break
            time.sleep(0.05)
        manager = subprocess.Popen(["openbox"], env=x_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            cases(x_env, "Xvfb " + DISPLAY)
        finally:
            manager.terminate()
            manager.wait()
    finally:
        server.terminate()
        server.wait()
