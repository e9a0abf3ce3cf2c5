#!/usr/bin/env python3
"""Runs a GoogleTest program built for Windows under wine and sums its run up on one line.

    run_under_wine.py PROGRAM PREFIX

PREFIX is the wine prefix to run in, set up first when it is new. Prints the program's output,
then a line of its own:

    windows tests under wine: set-up S s, run R s, K skipped, N passed, M failed

Exits non-zero when a test failed, the program did not end with status 0, or no test passed.
"""
import os
import subprocess
import sys
import time
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "tools"))
import wine_prefix  # noqa: E402

RUN_SECONDS = 300


def counts(report):
    """(skipped, passed, failed) of the cases that ran, from GoogleTest's XML report."""
    skipped = passed = failed = 0
    for case in ElementTree.parse(report).iter("testcase"):
        if case.get("status") != "run" or case.get("result") == "suppressed":
            continue
        if case.find("failure") is not None:
            failed += 1
        elif case.get("result") == "skipped":
            skipped += 1
        else:
            passed += 1
    return skipped, passed, failed


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    program, prefix = (os.path.abspath(argument) for argument in sys.argv[1:])
    folder = os.path.dirname(program)
    report = os.path.splitext(program)[0] + ".xml"
    if os.path.exists(report):
        os.unlink(report)

    started = time.monotonic()
    wine_prefix.prepare(prefix)
    set_up = time.monotonic() - started
    env = wine_prefix.environment(prefix)
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    started = time.monotonic()
    try:
        status = subprocess.run(["wine", program, "--gtest_output=xml:" + os.path.basename(report)], cwd=folder,
                                env=env, stdin=subprocess.DEVNULL, timeout=RUN_SECONDS).returncode
    except subprocess.TimeoutExpired:
        print(f"the tests did not end within {RUN_SECONDS} s")
        status = None
    run = time.monotonic() - started

    skipped, passed, failed = counts(report) if os.path.exists(report) else (0, 0, 0)
    if status != 0 and failed == 0:
        # A crash or a hang: the case that was running has no entry in the report.
        failed = 1
    print(f"windows tests under wine: set-up {set_up:.1f} s, run {run:.1f} s, {skipped} skipped, "
          f"{passed} passed, {failed} failed")
    return 0 if failed == 0 and passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
