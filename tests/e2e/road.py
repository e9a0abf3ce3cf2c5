#!/usr/bin/env python3
"""The whole road of a download in the real application, driven like a user would.

Runs under an X server of its own (Xvfb). The real binary is started with the probe
library preloaded, which tells what the window shows; clicks and typing are real X input
events through xdotool. A small sample release is served by nginx, slowed down so that STOP
and the close button meet a running transfer. Its installer, the sample installer signed for
the release, is started by the application through the real wine, in a prefix of the build's,
and leaves a mark that tells it ran.

    road.py --app FERRYMARK --probe LIBPROBE --encrypt FERRYMARK_ENCRYPT
        --installer SAMPLE_INSTALLER --wine-prefix DIR --work DIR --screenshots DIR
"""
import argparse
import filecmp
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools"))
import sample_server  # noqa: E402
import wine_prefix  # noqa: E402

BIG_SIZE = 12 * 1024 * 1024 + 12345
# Per connection; a file goes in four parallel chunks, so about 1 MiB/s in all.
RATE = "256k"
ITEMS = ["textProgress", "actionButton", "folderButton", "textInput", "downloadProgress", "downloadSpeed",
         "elapsedTime", "closeButton"]
WATCH = "textProgress.text,actionButton.buttonText,textInput.text"
INSTALL_ERROR = "Error launching installer! Please restart downloader ant try again!"
WINE_SECONDS = 60


class RoadError(Exception):
    pass


def label(view):
    """The action button's label as the user reads it."""
    return re.sub(r"<[^>]*>", "", view["items"]["actionButton"].get("buttonText", ""))


def texts(view, what="textProgress.text"):
    return [entry["value"] for entry in view["history"] if entry["what"] == what]


def in_order(seen, wanted):
    """True when the wanted texts appear in seen in this order (others may stand between)."""
    rest = iter(seen)
    return all(any(text == want for text in rest) for want in wanted)


def downloaded_mib(view):
    """The downloaded size that the window shows, in MiB."""
    match = re.match(r"([\d.]+)(MB|GB) / ", view["items"]["downloadProgress"].get("text", ""))
    if not match:
        return 0.0
    return float(match.group(1)) * (1024 if match.group(2) == "GB" else 1)


class App:
    """One run of the application with the probe loaded."""

    def __init__(self, road, name):
        self.road = road
        self.socket_path = os.path.join(road.work, f"probe-{name}.sock")
        self.log_path = os.path.join(road.work, f"app-{name}.log")
        env = dict(road.env, LD_PRELOAD=road.probe, FERRYMARK_PROBE_SOCKET=self.socket_path,
                   FERRYMARK_PROBE_WATCH=WATCH)
        self.log = open(self.log_path, "w")
        self.process = subprocess.Popen([road.app], env=env, cwd=road.work, stdout=self.log,
                                        stderr=subprocess.STDOUT)
        self.view = None

    def ask(self, request):
        with socket.socket(socket.AF_UNIX) as connection:
            connection.settimeout(5)
            connection.connect(self.socket_path)
            connection.sendall(json.dumps(request).encode() + b"\n")
            answer = b""
            while not answer.endswith(b"\n"):
                piece = connection.recv(65536)
                if not piece:
                    raise OSError("probe closed the connection")
                answer += piece
        return json.loads(answer)

    def look(self):
        self.view = self.ask({"items": ITEMS})
        if "error" in self.view:
            raise OSError(self.view["error"])
        return self.view

    def wait_for(self, what, predicate, seconds=30):
        deadline = time.monotonic() + seconds
        while True:
            if self.process.poll() is not None:
                self.fail(f"the application exited with {self.process.returncode} while waiting for {what}")
            try:
                view = self.look()
                if predicate(view):
                    return view
            except OSError:
                pass
            if time.monotonic() > deadline:
                self.fail(f"timed out waiting for {what}")
            time.sleep(0.05)

    def fail(self, message):
        details = [message]
        if self.view:
            details.append("last view: " + json.dumps(self.view["items"], indent=1))
            details.append("texts seen: " + json.dumps(texts(self.view)))
        if self.process.poll() is None:
            try:
                self.screenshot("failure")
            except OSError:
                pass
        raise RoadError("\n".join(details))

    def screenshot(self, step):
        path = os.path.join(self.road.screenshots, f"e2e-{step}.png")
        if not self.ask({"screenshot": path}).get("saved"):
            raise RoadError(f"screenshot {path} was not saved")

    def centre(self, item):
        described = self.look()["items"][item]
        if not described.get("found"):
            self.fail(f"the window has no item {item}")
        return str(round(described["centreX"])), str(round(described["centreY"]))

    def click(self, item):
        x, y = self.centre(item)
        # No --sync: it waits for the pointer to move, which never happens when it already
        # rests there. XTest events keep their order, so the click lands where the move went.
        xdotool("mousemove", x, y, "click", "1")

    def type_into(self, item, text):
        xdotool("windowfocus", "--sync", self.look()["window"]["id"])
        self.click(item)
        xdotool("key", "--clearmodifiers", "ctrl+a")
        xdotool("type", "--delay", "5", text)

    def wait_for_exit(self, seconds=30):
        try:
            code = self.process.wait(seconds)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise RoadError(f"the application did not exit within {seconds} s")
        self.log.close()
        return code

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.log.close()


def start_x_server():
    """An X server of our own for the application and xdotool. -displayfd lets it pick a free
    display, so that tests running in parallel never meet on one."""
    read_end, write_end = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
                               "-nolisten", "tcp"], pass_fds=(write_end,), stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as display:
        number = display.readline().strip()
    if not number:
        server.wait()
        raise RoadError("Xvfb did not start")
    os.environ["DISPLAY"] = ":" + number
    return server


def xdotool(*args):
    subprocess.run(["xdotool", *args], check=True)


def check(condition, message):
    if not condition:
        raise RoadError(message)


def windows_path(path):
    """The path as a Windows program sees it under wine, whose drive Z: is the root folder."""
    return "Z:" + path.replace("/", "\\")


def end_of_headers(path):
    """The offset of the first byte after a PE file's headers, which its signed digest covers."""
    with open(path, "rb") as image:
        headers = image.read(4096)
    optional_header = struct.unpack_from("<I", headers, 0x3C)[0] + 24
    return struct.unpack_from("<I", headers, optional_header + 60)[0]


class Road:
    def __init__(self, args):
        self.app = os.path.abspath(args.app)
        self.probe = os.path.abspath(args.probe)
        self.work = os.path.abspath(args.work)
        self.screenshots = os.path.abspath(args.screenshots)
        shutil.rmtree(self.work, ignore_errors=True)
        os.makedirs(self.work)
        # Other tests keep their screenshots in the same folder.
        os.makedirs(self.screenshots, exist_ok=True)
        for old in os.listdir(self.screenshots):
            if old.startswith("e2e-"):
                os.unlink(os.path.join(self.screenshots, old))
        self.release = os.path.join(self.work, "release")
        self.source = os.path.join(self.release, "www", "files")
        self.target = os.path.join(self.work, "target folder")
        self.data = os.path.join(self.work, "data")
        self.server_state = os.path.join(self.work, "server")
        self.mark = os.path.join(self.work, "installer-ran")
        self.encrypt = os.path.abspath(args.encrypt)
        self.installer = os.path.abspath(args.installer)
        self.wine_prefix = os.path.abspath(args.wine_prefix)
        self.wine_set_up = None
        self.env = None

    def serve_release(self):
        os.makedirs(os.path.join(self.release, "www"))
        port = sample_server.start(os.path.join(self.release, "www"), self.server_state, rate=RATE)
        subprocess.run([sys.executable, os.path.join(os.path.dirname(sample_server.__file__),
                                                     "make_sample_release.py"),
                        self.release, "--base-url", f"http://127.0.0.1:{port}", "--big-size", str(BIG_SIZE),
                        "--encrypt", self.encrypt, "--installer", self.installer], check=True)
        with open(os.path.join(self.release, "manifest.json")) as plain:
            self.manifest = json.load(plain)
        self.total = sum(entry["size"] for entry in self.manifest["files"])
        settings = {}
        with open(os.path.join(self.release, "settings.env")) as kept:
            for line in kept:
                key, _, value = line.rstrip("\n").partition("=")
                settings[key] = value
        self.env = dict(wine_prefix.environment(self.wine_prefix), **settings, XDG_DATA_HOME=self.data,
                        SSL_CERT_FILE=os.path.join(self.release, "ca", "ca.pem"),
                        FERRYMARK_INSTALLER_MARK=windows_path(self.mark), QT_QPA_PLATFORM="xcb",
                        QT_QUICK_BACKEND="software")
        self.env.pop("SSL_CERT_DIR", None)

    def set_up_wine(self):
        """Readies the prefix in the background: a new one takes seconds, which the road's
        downloads outlast."""
        check(shutil.which("wine"), "wine is not installed (scripts/setup installs it)")
        self.wine_set_up = subprocess.Popen([sys.executable, wine_prefix.__file__, self.wine_prefix],
                                            stdout=subprocess.DEVNULL)

    def wait_for_wine(self):
        """Returns once no program runs under wine in the prefix any more."""
        subprocess.run(["wineserver", "-w"], env=self.env, check=True, timeout=WINE_SECONDS)

    def resume_file(self):
        return os.path.join(self.data, self.manifest["name"], "download.json")

    def run(self):
        self.set_up_wine()
        x_server = start_x_server()
        try:
            self.serve_release()
            self.first_start()
            self.second_start()
            self.broken_installer()
        finally:
            sample_server.stop(self.server_state)
            x_server.terminate()
            x_server.wait()
        self.check_region()

    def first_start(self):
        app = App(self, "1-fresh")
        try:
            default_folder = os.path.join(self.data, self.manifest["name"])
            view = app.wait_for("the fresh download to be offered", lambda v: label(v) == "DOWNLOAD" and
                                texts(v)[-1:] == ["Initialization done."])
            check(in_order(texts(view), ["Initializing...", "Getting installer data...", "Initialization done."]),
                  f"bootstrap texts: {texts(view)}")
            items = view["items"]
            check(items["textInput"]["text"] == default_folder, f"folder box: {items['textInput']['text']!r}")
            check(not items["actionButton"]["disable"] and not items["folderButton"]["disable"]
                  and not items["textInput"]["readOnly"], f"DOWNLOAD controls: {items}")
            app.screenshot("1-download-ready")

            app.type_into("textInput", self.target)
            app.wait_for("the typed folder", lambda v: v["items"]["textInput"]["text"] == self.target)
            app.click("actionButton")
            view = app.wait_for("the transfer of the big file",
                                lambda v: label(v) == "STOP" and v["items"]["textProgress"]["text"] ==
                                "Downloading content.pak..." and downloaded_mib(v) > 1.5)
            check(view["items"]["textInput"]["text"] == self.target + "/",
                  f"accepted folder: {view['items']['textInput']['text']!r}")
            check(in_order(texts(view), ["Initializing temporary files...", "Downloading setup.exe...",
                                         "Downloading readme.txt...", "Downloading content.pak..."]),
                  f"download texts: {texts(view)}")
            speed, remaining = view["items"]["downloadSpeed"]["text"], view["items"]["elapsedTime"]["text"]
            check(re.fullmatch(r"\d+\.\d\d(Kb|Mb)/s", speed)
                  and re.fullmatch(r"\d\d:\d\d:\d\d|--:--:--", remaining),
                  f"speed {speed!r}, remaining time {remaining!r}")
            app.screenshot("2-downloading")

            app.click("actionButton")
            view = app.wait_for("the stopped download", lambda v: label(v) == "RESUME" and
                                v["items"]["textProgress"]["text"] == "Done.")
            check(in_order(texts(view), ["Downloading content.pak...", "Stopping download please wait...", "Done."]),
                  f"stop texts: {texts(view)}")
            stopped_at = downloaded_mib(view)
            check(stopped_at < self.total / 2**20 - 1, f"stopped at {stopped_at} MiB, not during the transfer")
            app.screenshot("3-stopped")

            app.click("actionButton")
            app.wait_for("the resumed transfer", lambda v: label(v) == "STOP" and
                         v["items"]["textProgress"]["text"] == "Downloading content.pak..." and
                         downloaded_mib(v) > stopped_at + 0.5)
            app.screenshot("4-resumed")
            app.click("closeButton")
            code = app.wait_for_exit()
        finally:
            app.stop()
        check(code == 0, f"closing during the transfer exited with {code}")
        with open(self.resume_file()) as kept:
            saved = json.load(kept)
        check(saved["tempFolder"] == self.target + "/", f"saved folder {saved['tempFolder']!r}")
        check(stopped_at * 2**20 < saved["downloadedBytes"] < self.total,
              f"saved {saved['downloadedBytes']} of {self.total} bytes, stopped at {stopped_at} MiB")

    def second_start(self):
        damaged = os.path.join(self.target, "readme.txt")
        os.truncate(damaged, os.path.getsize(damaged) // 2)
        app = App(self, "2-resume")
        try:
            view = app.wait_for("the resume to be offered", lambda v: label(v) == "RESUME" and
                                texts(v)[-1:] == ["Initialization done."])
            check(in_order(texts(view), ["Initializing...", "Getting installer data...",
                                         "File readme.txt size is wrong! Redownload",
                                         "File readme.txt missing! Redownload", "Initialization done."]),
                  f"resume texts: {texts(view)}")
            items = view["items"]
            check(items["textInput"]["text"] == self.target + "/", f"proposed folder {items['textInput']['text']!r}")
            check(items["folderButton"]["disable"] and items["textInput"]["readOnly"], f"RESUME controls: {items}")
            app.screenshot("5-resume-ready")

            app.click("actionButton")
            view = app.wait_for("the completed download", lambda v: label(v) == "INSTALL" and
                                v["items"]["textProgress"]["text"] == "Done.", seconds=60)
            check("Downloading readme.txt..." in texts(view), f"texts: {texts(view)}")
            app.screenshot("6-installer-ready")
            for entry in self.manifest["files"]:
                check(filecmp.cmp(os.path.join(self.source, entry["name"]), os.path.join(self.target, entry["name"]),
                                  shallow=False), f"{entry['name']} differs from the source")

            check(self.wine_set_up.wait(WINE_SECONDS) == 0, "wine could not set up its prefix")
            app.click("actionButton")
            code = app.wait_for_exit()
        finally:
            app.stop()
        check(code == 0, f"INSTALL exited with {code}")
        # The installer runs on after the application has quit.
        deadline = time.monotonic() + WINE_SECONDS
        while not os.path.exists(self.mark) and time.monotonic() < deadline:
            time.sleep(0.05)
        check(os.path.exists(self.mark), "the installer did not run")
        self.wait_for_wine()
        with open(self.mark, encoding="utf-16-le") as mark:
            lines = mark.read().splitlines()
        check(lines == [windows_path(os.path.join(self.target, "setup.exe")), "0"],
              f"the installer ran as (its path, its argument count) {lines}")

    def broken_installer(self):
        os.unlink(self.mark)
        # The size stays, so the resume check passes the file, but the signed digest no longer
        # matches.
        installer = os.path.join(self.target, "setup.exe")
        at = end_of_headers(installer)
        with open(installer, "r+b") as image:
            image.seek(at)
            byte = image.read(1)
            image.seek(at)
            image.write(bytes([byte[0] ^ 0xFF]))
        app = App(self, "3-broken-installer")
        try:
            app.wait_for("the installer to be offered", lambda v: label(v) == "INSTALL")
            app.click("actionButton")
            view = app.wait_for("the installer error", lambda v: label(v) == "STOPPED")
            items = view["items"]
            check(items["textProgress"]["text"] == INSTALL_ERROR, f"error text {items['textProgress']['text']!r}")
            check(items["actionButton"]["disable"], "STOPPED button is enabled")
            app.screenshot("7-installer-refused")
            app.click("closeButton")
            code = app.wait_for_exit()
        finally:
            app.stop()
        check(code == 0, f"closing after the error exited with {code}")
        self.wait_for_wine()
        check(not os.path.exists(self.mark), "a broken installer was started")

    def check_region(self):
        """The lookups give a European time zone: the EU manifest is the one fetched."""
        with open(os.path.join(self.server_state, "access.log")) as log:
            requests = log.read()
        check("/eu/manifest.dat" in requests and "/usa/manifest.dat" not in requests,
              "the manifest of the wrong region was fetched")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--app", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--encrypt", required=True)
    parser.add_argument("--installer", required=True)
    parser.add_argument("--wine-prefix", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--screenshots", required=True)
    args = parser.parse_args()
    started = time.monotonic()
    try:
        Road(args).run()
    except RoadError as error:
        print(f"FAILED: {error}\n(application logs and screenshots: {args.work}, {args.screenshots})")
        return 1
    print(f"the whole road passed in {time.monotonic() - started:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
