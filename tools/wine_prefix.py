#!/usr/bin/env python3
"""Makes a wine prefix of its own ready for the Windows programs that the tests and scripts start.

    wine_prefix.py PREFIX

The first start of a new prefix sets it up, which takes about ten seconds; later starts are
quick. A lock beside the prefix lets callers that run at the same time wait for one set-up.
The set-up runs without a display and without the .NET and HTML engines, whose installers
would otherwise ask about a download.
"""
import fcntl
import os
import subprocess
import sys


def environment(prefix, base=None):
    """The environment in which wine uses the prefix and prints no debugging messages."""
    return dict(os.environ if base is None else base, WINEPREFIX=os.path.abspath(prefix), WINEDEBUG="-all")


def ready(prefix):
    """True once wine has set the prefix up and saved its registry."""
    return all(os.path.exists(os.path.join(prefix, name)) for name in (".update-timestamp", "system.reg"))


def prepare(prefix):
    """Sets the prefix up unless it is ready; returns once it is."""
    prefix = os.path.abspath(prefix)
    os.makedirs(os.path.dirname(prefix), exist_ok=True)
    with open(prefix + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if ready(prefix):
            return
        env = dict(environment(prefix), WINEDLLOVERRIDES="mscoree,mshtml=")
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "env": env}
        subprocess.run(["wine", "wineboot", "--init"], check=True, **quiet)
        # The registry reaches the disk when the prefix's server ends.
        subprocess.run(["wineserver", "-w"], check=True, **quiet)
        if not ready(prefix):
            raise RuntimeError(f"wine did not set up {prefix}")


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    if not ready(sys.argv[1]):
        print(f"Setting up the wine prefix {sys.argv[1]} (once).")
    prepare(sys.argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main())
