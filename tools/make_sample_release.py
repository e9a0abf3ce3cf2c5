#!/usr/bin/env python3
"""Makes a sample release for a local static web server.

    make_sample_release.py OUT --base-url http://127.0.0.1:PORT [--big-size BYTES]
        [--encrypt FERRYMARK_ENCRYPT] [--installer SAMPLE_INSTALLER]

OUT/www is the server's root: the release's files under files/ (the installer is a signed copy
of SAMPLE_INSTALLER, the Windows program that the build makes), the encrypted locations list
qz-locations.dat, one encrypted manifest per region, and two small files that answer the
public-IP and time-zone lookups. OUT/ca holds the CA that signed the installer (ca.pem is the
trust bundle), OUT/manifest.json the manifest in plain text, and OUT/settings.env the four
settings that point the application at the server.

The files and the CA are made once and kept while the big file's size and the installer
program stay the same and the CA has more than two days to run (then everything is made anew,
as a new version); the documents name the server's address, so they are written anew on every
call.
"""
import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

TOOLS = os.path.dirname(os.path.abspath(__file__))
GAME_NAME = "Quarrymoor Sample"
INSTALLER = "setup.exe"
DEFAULT_BIG_SIZE = 300 * 1024 * 1024
DEFAULT_PASSPHRASE = "ferrymark"
# The lookups answer for this address with a European time zone, so the EU manifest is used.
PUBLIC_IP = "127.0.0.1"
TIME_ZONE = "Europe/Berlin"
PIECE = 1024 * 1024


def release_files(big_size):
    """(name, size) in download order; the installer comes first, the big file last."""
    return [
        (INSTALLER, None),
        ("readme.txt", 24 * 1024),
        ("empty.dat", 0),
        ("music.pak", 700 * 1024 + 13),
        ("content.pak", big_size),
    ]


def run(*command, **kwargs):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, **kwargs)


def write_random(path, size):
    with open(path, "wb") as out:
        left = size
        while left:
            piece = min(left, PIECE)
            out.write(os.urandom(piece))
            left -= piece


def make_installer(out, program):
    """A signed copy of the program and the CA that signed it, both made by make_signed_installer.sh."""
    ca = os.path.join(out, "ca")
    run("bash", os.path.join(TOOLS, "make_signed_installer.sh"), program, ca, INSTALLER)
    os.replace(os.path.join(ca, INSTALLER), os.path.join(out, "www", "files", INSTALLER))


def digest(path):
    with open(path, "rb") as program:
        return hashlib.sha256(program.read()).hexdigest()


def ca_expires_soon(out):
    ca = os.path.join(out, "ca", "ca.pem")
    return subprocess.run(["openssl", "x509", "-checkend", str(2 * 86400), "-noout", "-in", ca],
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0


def make_files(out, big_size, installer):
    files_dir = os.path.join(out, "www", "files")
    shutil.rmtree(os.path.join(out, "www"), ignore_errors=True)
    shutil.rmtree(os.path.join(out, "ca"), ignore_errors=True)
    os.makedirs(files_dir)
    make_installer(out, installer)
    for name, size in release_files(big_size):
        if size is not None:
            write_random(os.path.join(files_dir, name), size)
    lookups = os.path.join(out, "www", "lookup")
    os.makedirs(os.path.join(lookups, "ip"))
    os.makedirs(os.path.join(lookups, PUBLIC_IP, "timezone"))
    with open(os.path.join(lookups, "ip", "index.html"), "w") as answer:
        answer.write(PUBLIC_IP)
    with open(os.path.join(lookups, PUBLIC_IP, "timezone", "index.html"), "w") as answer:
        answer.write(TIME_ZONE)


def encrypt(tool, passphrase, document, target):
    with tempfile.NamedTemporaryFile("w", delete=False, suffix=".json") as plain:
        json.dump(document, plain, indent=1)
    try:
        run(tool, plain.name, target, env=dict(os.environ, FERRYMARK_DOCUMENT_PASSPHRASE=passphrase))
    finally:
        os.unlink(plain.name)


def write_documents(out, base_url, tool, passphrase, big_size, version):
    www = os.path.join(out, "www")
    files = []
    for name, _ in release_files(big_size):
        size = os.path.getsize(os.path.join(www, "files", name))
        files.append({"url": f"{base_url}/files/{name}", "name": name, "size": size})
    manifest = {"name": GAME_NAME, "run": INSTALLER, "version": version, "files": files}
    with open(os.path.join(out, "manifest.json"), "w") as plain:
        json.dump(manifest, plain, indent=1)
    locations = []
    for region in ("USA", "EU"):
        folder = os.path.join(www, region.lower())
        os.makedirs(folder, exist_ok=True)
        encrypt(tool, passphrase, manifest, os.path.join(folder, "manifest.dat"))
        locations.append({"location": region, "url": f"{base_url}/{region.lower()}/manifest.dat"})
    encrypt(tool, passphrase, locations, os.path.join(www, "qz-locations.dat"))
    with open(os.path.join(out, "settings.env"), "w") as env:
        env.write(f"FERRYMARK_LOCATIONS_URL={base_url}/qz-locations.dat\n"
                  f"FERRYMARK_PUBLIC_IP_URL={base_url}/lookup/ip/\n"
                  f"FERRYMARK_TIMEZONE_URL_TEMPLATE={base_url}/lookup/%s/timezone/\n"
                  f"FERRYMARK_DOCUMENT_PASSPHRASE={passphrase}\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out", help="folder of the sample release")
    parser.add_argument("--base-url", required=True, help="address at which OUT/www is served")
    parser.add_argument("--big-size", type=int, default=DEFAULT_BIG_SIZE, help="size of the big file in bytes")
    parser.add_argument("--encrypt", default="build/tools/ferrymark_encrypt", help="the ferrymark_encrypt tool")
    parser.add_argument("--installer", default="build/windows/sample_installer.exe",
                        help="the unsigned sample installer")
    parser.add_argument("--passphrase", default=os.environ.get("FERRYMARK_DOCUMENT_PASSPHRASE") or DEFAULT_PASSPHRASE)
    args = parser.parse_args()

    out = os.path.abspath(args.out)
    base_url = args.base_url.rstrip("/")
    installer = digest(args.installer)
    stamp_path = os.path.join(out, "stamp.json")
    stamp = {}
    try:
        with open(stamp_path) as kept:
            stamp = json.load(kept)
        made = (stamp["bigSize"] == args.big_size and stamp["installer"] == installer
                and isinstance(stamp["version"], int) and not ca_expires_soon(out))
    except (OSError, ValueError, KeyError, TypeError):
        made = False
    if not made:
        os.makedirs(out, exist_ok=True)
        make_files(out, args.big_size, os.path.abspath(args.installer))
        # A release made anew is a new version, also when it is made twice in a day: the
        # application then drops the resume state of the old one instead of mixing old bytes
        # with new ones.
        previous = stamp.get("version") if isinstance(stamp, dict) else None
        version = int(time.time() // 86400)
        if isinstance(previous, int) and previous >= version:
            version = previous + 1
        stamp = {"bigSize": args.big_size, "installer": installer, "version": version}
        with open(stamp_path, "w") as kept:
            json.dump(stamp, kept)
    write_documents(out, base_url, args.encrypt, args.passphrase, args.big_size, stamp["version"])
    return 0


if __name__ == "__main__":
    sys.exit(main())
