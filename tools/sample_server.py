#!/usr/bin/env python3
"""Serves a folder with nginx on 127.0.0.1, with a configuration and folders of its own.

    sample_server.py start ROOT STATE [--rate RATE]   prints the port once nginx listens
    sample_server.py stop STATE

STATE holds the configuration, the logs, the temporary folders, the pid file and the port,
which the next start takes again while it is free: a resume file keeps the addresses of the
files it names, so a release stays at its address from one run to the next. RATE limits
each connection to the release's files (nginx's limit_rate, e.g. 256k). Ranges are answered
as nginx answers them for any static file.
"""
import argparse
import os
import signal
import socket
import subprocess
import sys
import time

CONFIG = """\
daemon on;
worker_processes 1;
pid {state}/nginx.pid;
error_log {state}/error.log;
{user}
events {{
    worker_connections 64;
}}
http {{
    access_log {state}/access.log;
    client_body_temp_path {state}/tmp/body;
    proxy_temp_path {state}/tmp/proxy;
    fastcgi_temp_path {state}/tmp/fastcgi;
    uwsgi_temp_path {state}/tmp/uwsgi;
    scgi_temp_path {state}/tmp/scgi;
    default_type application/octet-stream;
    sendfile on;
    server {{
        listen 127.0.0.1:{port};
        root {root};
        location /files/ {{
            {rate}
        }}
    }}
}}
"""


def nginx():
    for folder in ("/usr/sbin", "/usr/local/sbin"):
        path = os.path.join(folder, "nginx")
        if os.access(path, os.X_OK):
            return path
    return "nginx"


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def pid_path(state):
    return os.path.join(state, "nginx.pid")


def kept_port(state):
    try:
        with open(os.path.join(state, "port")) as kept:
            return int(kept.read())
    except (OSError, ValueError):
        return None


def start(root, state, rate=None, attempts=5):
    """Starts nginx in the background and returns its port."""
    state = os.path.abspath(state)
    os.makedirs(os.path.join(state, "tmp"), exist_ok=True)
    stop(state)
    port = kept_port(state)
    for _ in range(attempts):
        port = port or free_port()
        config = os.path.join(state, "nginx.conf")
        with open(config, "w") as out:
            out.write(CONFIG.format(
                state=state, root=os.path.abspath(root), port=port,
                # As root nginx would hand its workers to an account that may not read the folders.
                user="user root;" if os.geteuid() == 0 else "",
                rate=f"limit_rate {rate};" if rate else ""))
        started = subprocess.run([nginx(), "-p", state, "-c", config, "-e", os.path.join(state, "error.log")],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if started.returncode == 0:
            wait_for_port(port)
            with open(os.path.join(state, "port"), "w") as kept:
                kept.write(str(port))
            return port
        if "Address already in use" not in started.stderr:
            raise RuntimeError("nginx did not start: " + started.stderr.strip())
        port = None
    raise RuntimeError("nginx found no free port")


def wait_for_port(port, seconds=10):
    deadline = time.monotonic() + seconds
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def stop(state):
    """Stops the nginx that start() left running in STATE, and waits until it has gone."""
    try:
        with open(pid_path(state)) as kept:
            pid = int(kept.read().strip())
    except (OSError, ValueError):
        return
    # A pid file left behind by a crash may name a process that is not ours any more.
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as command:
            if b"nginx" not in command.read():
                return
    except OSError:
        return
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + 10
    while alive(pid) and time.monotonic() < deadline:
        time.sleep(0.05)


def alive(pid):
    """A daemon's parent may never reap it, so an exited one that lingers as a zombie counts as gone."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rpartition(")")[2].split()[0] != "Z"
    except OSError:
        return False


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    starting = commands.add_parser("start")
    starting.add_argument("root")
    starting.add_argument("state")
    starting.add_argument("--rate")
    stopping = commands.add_parser("stop")
    stopping.add_argument("state")
    args = parser.parse_args()
    if args.command == "start":
        print(start(args.root, args.state, args.rate))
    else:
        stop(args.state)
    return 0


if __name__ == "__main__":
    sys.exit(main())
