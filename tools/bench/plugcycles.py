#!/usr/bin/python3
"""The window's memory over plug cycles: velkora-upgrade in real mode against the emulated
bootloader (tests/usbemu), the device unplugged and plugged in again CYCLES times, each time
waited for until the window has found it gone and then identified it again. Prints the
window's resident memory after chosen cycles, and how much it grew per cycle over the second
half (after the first cycles have filled Qt's caches). Run by hand, not by scripts/test:

    tools/bench/plugcycles.py [--build BUILD_DIR] [--cycles 200] [--log-window]

It needs velkora-upgrade, velkora-appdriver, usbemu and usbemu-ctl built in BUILD_DIR.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench as harness  # noqa: E402

GONE = r'SM_B: entered B1'
FOUND = r'SM_B: entered B2'


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(os.path.dirname(__file__), "../../build"))
    parser.add_argument("--cycles", type=int, default=200)
    parser.add_argument("--log-window", action="store_true", help="run with -l")
    parser.add_argument("--wrap", default="", help="a command to run the window under (heaptrack)")
    args = parser.parse_args()

    bench = harness.Bench(argparse.Namespace(build=args.build, before=None))
    child = None
    try:
        bench.prepare_device(present=True, leave_ms=0)
        argv = args.wrap.split() + [bench.after.program] + (["-l"] if args.log_window else [])
        # A machine lock of its own (builds with tests allow it), beside any other window.
        child = bench.spawn(argv, {"VELKORA_TEST_MACHINE_LOCK": f"velkora-plugcycles-{os.getpid()}"})
        index, _, _ = child.wait_for("err", FOUND, timeout=60)
        pid = child.process.pid
        marks = sorted({1, 10, 25, 50, args.cycles // 2, args.cycles * 3 // 4, args.cycles})
        figures = {0: rss_mb(pid)}
        print(f"cycle {0:4d}: RSS {figures[0]:7.2f} MB", flush=True)
        for cycle in range(1, args.cycles + 1):
            bench.emu("detach")
            index, _, _ = child.wait_for("err", GONE, timeout=60, start=index + 1)
            bench.emu("attach")
            index, _, _ = child.wait_for("err", FOUND, timeout=60, start=index + 1)
            # The window's own lines are kept by this script, not by the window.
            del child.lines[:index]
            index = 0
            if cycle in marks:
                figures[cycle] = rss_mb(pid)
                print(f"cycle {cycle:4d}: RSS {figures[cycle]:7.2f} MB", flush=True)
        half = args.cycles // 2
        growth = (figures[args.cycles] - figures[half]) * 1024.0 / (args.cycles - half)
        print(f"growth over cycles {half}..{args.cycles}: {growth:.1f} KB per cycle")
    finally:
        if child:
            child.end()
        bench.close()


if __name__ == "__main__":
    main()
