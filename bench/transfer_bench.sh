#!/usr/bin/env bash
# Times the engine's whole download (the headless driver through the real bootstrap, the
# allocation included) beside curl (one stream) and aria2c (four streams) against nginx on
# 127.0.0.1: a 1 GiB file at full speed, 40 files of 2 MiB (curl fetching every URL in one
# process), and a 200 MiB file with nginx's limit_rate 20m per connection. Each program runs
# twice and its faster run counts. Beside these: the engine's allocation of the 1 GiB file (read
# from its reports) and dd writing 1 GiB, the durable limit (dd writing 1 GiB and forcing it to
# the disk) against the engine's time to its last save, which forces every byte it counts, the
# engine's download of the 40 files without its start and bootstrap (from its reports), the time
# from a stop asked at full speed to the resting state, the same for a stop while the server is
# silent, and the one-second ticks of a download at 100 KiB/s per connection. Prints wall and CPU
# seconds, peak memory, the ratios and whether each target is met. Not a test: CI does not run it.
#
#     bash bench/transfer_bench.sh [build folder]      (default: build)
#
# BENCH_DIR names the folder for the files (default /var/tmp); every program writes there.
# Every timed run starts from the same state: the previous run's files deleted, sync, then 2 GiB
# written to memory (/dev/shm) and deleted. On virtual machines memory that has lain free for a
# few seconds is dear to write again; this way no program meets cheaper or dearer memory than
# another.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
driver=$build/tests/ferrymark_driver
encrypt_tool=$build/tools/ferrymark_encrypt
for program in "$driver" "$encrypt_tool"; do
    [ -x "$program" ] || { echo "no $program: build the project first" >&2; exit 2; }
done
for tool in nginx curl aria2c dd python3 /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "missing $tool (bash scripts/setup)" >&2; exit 2; }
done
[ -d /dev/shm ] || { echo "no /dev/shm to prepare the memory in" >&2; exit 2; }

work=$(mktemp -d "${BENCH_DIR:-/var/tmp}/ferrymark-bench-XXXXXX")
chmod 755 "$work" # nginx's workers read the files as another user
warm=$(mktemp -u /dev/shm/ferrymark-bench-XXXXXX)
nginx_pid=
cleanup() {
    [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
    rm -rf "$work" "$warm"
}
trap cleanup EXIT

echo "load before: $(uptime)"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
base=http://127.0.0.1:$port
passphrase=benchmark
mkdir -p "$work/www/limited" "$work/www/slow" "$work/www/many" "$work/nginx/logs" "$work/nginx/tmp" "$work/out"

echo "making the files in $work ..."
head -c 1G /dev/urandom >"$work/www/big.bin"
head -c 200M /dev/urandom >"$work/www/limited/medium.bin"
many_urls=()
for i in $(seq -w 0 39); do
    head -c 2M /dev/urandom >"$work/www/many/f$i.bin"
    many_urls+=("$base/many/f$i.bin")
done
# Four chunks of 800 KiB: eight seconds at 100 KiB/s a connection.
head -c 3200K /dev/urandom >"$work/www/slow/small.bin"

# The documents are encrypted as the publisher does it, by the project's own tool.
encrypt() {
    printf '%s' "$1" >"$work/plain.json"
    FERRYMARK_DOCUMENT_PASSPHRASE=$passphrase "$encrypt_tool" "$work/plain.json" "$2"
}
release() { # name, path, size
    encrypt "{\"name\":\"$1\",\"run\":\"setup.exe\",\"version\":1,\"files\":[{\"url\":\"$base/$2\",\"name\":\"$(basename "$2")\",\"size\":$3}]}" \
        "$work/www/$1.dat"
    encrypt "[{\"location\":\"USA\",\"url\":\"$base/$1.dat\"}]" "$work/www/$1-locations.dat"
}
release Benchfull big.bin $((1 << 30))
release Benchlimited limited/medium.bin $((200 << 20))
release Benchslow slow/small.bin $((3200 << 10))
many_files=
for url in "${many_urls[@]}"; do
    many_files+="${many_files:+,}{\"url\":\"$url\",\"name\":\"$(basename "$url")\",\"size\":$((2 << 20))}"
done
encrypt "{\"name\":\"Benchmany\",\"run\":\"setup.exe\",\"version\":1,\"files\":[$many_files]}" "$work/www/Benchmany.dat"
encrypt "[{\"location\":\"USA\",\"url\":\"$base/Benchmany.dat\"}]" "$work/www/Benchmany-locations.dat"
echo 127.0.0.1 >"$work/www/ip"

cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 4;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 256; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    client_body_temp_path $work/nginx/tmp;
    proxy_temp_path $work/nginx/tmp;
    fastcgi_temp_path $work/nginx/tmp;
    uwsgi_temp_path $work/nginx/tmp;
    scgi_temp_path $work/nginx/tmp;
    server {
        listen 127.0.0.1:$port;
        root $work/www;
        location /limited/ { limit_rate 20m; }
        location /slow/ { limit_rate 100k; }
        location /tz/ { default_type text/plain; return 200 "America/New_York"; }
    }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 50); do curl -sf -o /dev/null "$base/ip" && break; sleep 0.1; done
cat "$work/www/big.bin" "$work/www/limited/medium.bin" "$work/www/many/"* >/dev/null

# Runs a command and puts the seconds since its start before each line of its output; started
# by the stamper, so that lines are stamped as they come, not after the stamper has started.
cat >"$work/stamp.py" <<'PY'
import subprocess, sys, time
start = time.monotonic()
child = subprocess.Popen(sys.argv[1:], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
for line in iter(child.stdout.readline, b""):
    print("%.4f %s" % (time.monotonic() - start, line.decode(errors="replace").rstrip("\n")), flush=True)
sys.exit(child.wait())
PY
# seconds <log> <line>: when the line first came, empty when it never did.
seconds() { awk -v line="$2" '{ t = $1; $1 = ""; if (substr($0, 2) == line) { print t; exit } }' "$1"; }

prepare() {
    rm -rf "$work/out" "$work/data" && mkdir -p "$work/out" "$work/data"
    sync
    head -c 2G /dev/zero >"$warm"
    rm -f "$warm"
}

# timed <log> <command...>: one run from the prepared state, its output stamped into log; sets
# w (wall), c (CPU) and m (peak memory, KiB). Fails when the command fails.
timed() {
    local log=$1 u s
    shift
    prepare
    python3 "$work/stamp.py" /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$@" >"$log" || {
        echo "$* failed:" >&2
        tail -5 "$log" >&2
        exit 1
    }
    read -r w u s m <"$work/time"
    c=$(awk -v u="$u" -v s="$s" 'BEGIN { print u + s }')
}

# same_bytes <expected file or folder>: whether $work/out holds the file, or each file of the
# folder, by its name.
same_bytes() {
    local file
    if [ -d "$1" ]; then
        for file in "$1"/*; do cmp -s "$file" "$work/out/$(basename "$file")" || return 1; done
    else
        cmp -s "$(find "$work/out" -type f -name "$(basename "$1")" | head -1)" "$1"
    fi
}

# run <label> <expected file or folder> <command...>: times two downloads into $work/out, checks
# their bytes and keeps the faster, its stamped output in $work/<label>.log.
declare -A wall cpu memory
run() {
    local label=$1 expected=$2
    shift 2
    wall[$label]=
    for _ in 1 2; do
        timed "$work/last.log" "$@"
        same_bytes "$expected" || { echo "$label: the downloaded bytes differ" >&2; exit 1; }
        if [ -z "${wall[$label]}" ] || awk -v a="$w" -v b="${wall[$label]}" 'BEGIN { exit !(a < b) }'; then
            wall[$label]=$w
            cpu[$label]=$c
            memory[$label]=$m
            cp "$work/last.log" "$work/$label.log"
        fi
    done
    printf '%-22s wall %7.2f s   cpu %7.2f s   peak memory %8.1f MiB\n' "$label" "${wall[$label]}" \
        "${cpu[$label]}" "$(awk -v m="${memory[$label]}" 'BEGIN { print m / 1024 }')"
}
engine=(env XDG_DATA_HOME="$work/data" FERRYMARK_PUBLIC_IP_URL="$base/ip"
    FERRYMARK_TIMEZONE_URL_TEMPLATE="$base/tz/%s" FERRYMARK_DOCUMENT_PASSPHRASE="$passphrase")
aria=(aria2c -q -x4 -s4 -k1M --file-allocation=none --allow-overwrite=true -d "$work/out")

echo
echo "1 GiB over loopback"
run "curl" "$work/www/big.bin" curl -s -o "$work/out/big.bin" "$base/big.bin"
run "aria2c" "$work/www/big.bin" "${aria[@]}" "$base/big.bin"
run "engine" "$work/www/big.bin" "${engine[@]}" FERRYMARK_LOCATIONS_URL="$base/Benchfull-locations.dat" \
    "$driver" "$work/out"
dd_wall=
for _ in 1 2; do
    timed "$work/dd.log" dd if=/dev/zero of="$work/out/zeros.bin" bs=4M count=256 status=none
    dd_wall=$(awk -v a="$w" -v b="$dd_wall" 'BEGIN { print (b == "" || a < b ? a : b) }')
done
# The durable limit: 1 GiB written and forced to the disk. Only the engine forces what it writes:
# its last save waits for every byte to be on the disk, so it is held against this, while curl,
# aria2c and the dd above leave their bytes to the system.
durable_wall=
for _ in 1 2; do
    timed "$work/dd.log" dd if=/dev/zero of="$work/out/zeros.bin" bs=4M count=256 conv=fdatasync status=none
    durable_wall=$(awk -v a="$w" -v b="$durable_wall" 'BEGIN { print (b == "" || a < b ? a : b) }')
done
engine_durable=$(seconds "$work/engine.log" "report INSTALLERREADY Done.")
printf '%-22s wall %7.2f s   (dd conv=fdatasync; the engine, forcing, counted every byte %.2f s after its start)\n' \
    "durable limit" "$durable_wall" "$engine_durable"
allocation=$(awk -v a="$(seconds "$work/engine.log" "report INITIALIZINGFILES Initializing temporary files...")" \
    -v b="$(seconds "$work/engine.log" "report DOWNLOADING Downloading big.bin...")" 'BEGIN { print b - a }')
printf '%-22s wall %7.3f s   (from its reports in the faster run, to a millisecond; dd writes 1 GiB in %.2f s)\n' \
    "engine allocation" "$allocation" "$dd_wall"

echo
echo "40 files of 2 MiB over loopback"
run "curl many" "$work/www/many" curl -s --remote-name-all --output-dir "$work/out" "${many_urls[@]}"
run "aria2c many" "$work/www/many" "${aria[@]}" -j4 -Z "${many_urls[@]}"
run "engine many" "$work/www/many" "${engine[@]}" FERRYMARK_LOCATIONS_URL="$base/Benchmany-locations.dat" \
    "$driver" "$work/out"
# The engine's wall holds its start (a Qt, Poco and OpenSSL program) and the bootstrap's four
# fetches, which curl does not make; its download is timed from its first allocation report.
many_download=$(awk -v a="$(seconds "$work/engine many.log" "report INITIALIZINGFILES Initializing temporary files...")" \
    -v b="$(seconds "$work/engine many.log" "report INSTALLERREADY Done.")" 'BEGIN { print b - a }')
printf '%-22s wall %7.2f s   (from its reports in the faster run: the allocation, the transfer and the last save)\n' \
    "engine many download" "$many_download"

echo
echo "200 MiB at 20 MiB/s per connection"
run "curl limited" "$work/www/limited/medium.bin" curl -s -o "$work/out/medium.bin" "$base/limited/medium.bin"
run "engine limited" "$work/www/limited/medium.bin" "${engine[@]}" \
    FERRYMARK_LOCATIONS_URL="$base/Benchlimited-locations.dat" "$driver" "$work/out"

echo
echo "STOP 100 ms into the 1 GiB transfer, twice; the slower counts"
# Twice a download of the release whose locations document is $1, stopped $2 ms in; sets
# stop_time to the slower time from the stop to the resting state.
measure_stop() {
    local log="$work/stop.log" asked rested
    stop_time=0
    for _ in 1 2; do
        prepare
        python3 "$work/stamp.py" "${engine[@]}" FERRYMARK_LOCATIONS_URL="$base/$1" \
            "$driver" "$work/out" --stop-after-ms "$2" >"$log" || true
        asked=$(seconds "$log" "stop")
        rested=$(seconds "$log" "report RESUMEREADY Done.")
        [ -n "$asked" ] && [ -n "$rested" ] || { echo "the download did not stop:" >&2; tail -5 "$log" >&2; exit 1; }
        stop_time=$(awk -v a="$asked" -v b="$rested" -v t="$stop_time" 'BEGIN { d = b - a; print (d > t ? d : t) }')
    done
}
measure_stop Benchfull-locations.dat 100
full_stop_time=$stop_time
printf '%-22s %7.3f s\n' "stop to resting" "$full_stop_time"

echo
echo "STOP 1 s into a transfer whose server went silent after 64 KiB a connection, twice; the slower counts"
# The server of this release answers each range with its head and 64 KiB of the body, then
# sends nothing more until the client hangs up. It ends by itself at the latest after a minute.
head -c 3200K /dev/urandom >"$work/silent.bin"
silent_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat >"$work/silent.py" <<'PY'
import re, socket, sys, threading
port, path = int(sys.argv[1]), sys.argv[2]
content = open(path, "rb").read()
def serve(connection):
    with connection:
        head = b""
        while b"\r\n\r\n" not in head:
            data = connection.recv(4096)
            if not data:
                return
            head += data
        first, last = re.search(rb"Range: bytes=(\d+)-(\d+)", head).groups()
        first, last = int(first), min(int(last), len(content) - 1)
        connection.sendall(b"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes %d-%d/%d\r\n"
                           b"Content-Length: %d\r\nConnection: close\r\n\r\n" % (first, last, len(content), last - first + 1)
                           + content[first:first + 65536])
        while connection.recv(4096):
            pass
listener = socket.create_server(("127.0.0.1", port))
while True:
    threading.Thread(target=serve, args=(listener.accept()[0],), daemon=True).start()
PY
timeout 60 python3 "$work/silent.py" "$silent_port" "$work/silent.bin" &
silent_pid=$!
encrypt "{\"name\":\"Benchsilent\",\"run\":\"setup.exe\",\"version\":1,\"files\":[{\"url\":\"http://127.0.0.1:$silent_port/silent.bin\",\"name\":\"silent.bin\",\"size\":$((3200 << 10))}]}" \
    "$work/www/Benchsilent.dat"
encrypt "[{\"location\":\"USA\",\"url\":\"$base/Benchsilent.dat\"}]" "$work/www/Benchsilent-locations.dat"
for _ in $(seq 50); do (echo >"/dev/tcp/127.0.0.1/$silent_port") 2>/dev/null && break; sleep 0.1; done
measure_stop Benchsilent-locations.dat 1000
silent_stop_time=$stop_time
kill "$silent_pid" 2>/dev/null || true
wait "$silent_pid" 2>/dev/null || true
printf '%-22s %7.3f s\n' "stop in a silence" "$silent_stop_time"

echo
echo "ticks at 4 x 100 KiB/s (KiB/s)"
timed "$work/ticks.log" "${engine[@]}" FERRYMARK_LOCATIONS_URL="$base/Benchslow-locations.dat" "$driver" "$work/out"
cmp -s "$work/out/small.bin" "$work/www/slow/small.bin" || { echo "ticks: the downloaded bytes differ" >&2; exit 1; }
ticks=$(awk '$2 == "report" && $4 == "Done." { exit } $2 == "tick" { print $3 }' "$work/ticks.log")
echo "$ticks" | awk '{ printf "%s%.0f", (NR > 1 ? " " : ""), $1 / 1024 } END { print "" }'
tick_spread=$(echo "$ticks" | awk 'NR > 2 { d = ($1 - 409600) / 409600 * 100; d = d < 0 ? -d : d; if (d > w) w = d; n++ }
    END { print n ? w : 100 }')

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { print a / b }'; }
check() { # text, value, comparison, target
    local verdict=missed
    if awk -v v="$2" -v t="$4" -v op="$3" 'BEGIN { exit !(op == "<=" ? v <= t : op == "<" ? v < t : v >= t) }'; then
        verdict=met
    fi
    printf '%-66s %7.2f  (target %s %s)  %s\n' "$1" "$2" "$3" "$4" "$verdict"
}
echo
echo "The engine's figures include forcing its bytes to the disk; curl's, aria2c's and dd's without conv=fdatasync do not."
check "1 GiB, allocation and forcing included: engine to its last save / durable limit" \
    "$(ratio "$engine_durable" "$durable_wall")" "<=" 1.1
check "1 GiB, allocation and forcing included: engine wall / curl wall" "$(ratio "${wall[engine]}" "${wall[curl]}")" "<" 1
check "1 GiB, allocation and forcing included: engine wall / aria2c wall" "$(ratio "${wall[engine]}" "${wall[aria2c]}")" "<" 1
check "1 GiB: engine cpu / curl cpu" "$(ratio "${cpu[engine]}" "${cpu[curl]}")" "<=" 1.5
check "40 files of 2 MiB, allocation and forcing included: engine wall / curl wall" \
    "$(ratio "${wall[engine many]}" "${wall[curl many]}")" "<" 1
check "40 files of 2 MiB: engine's download (allocation to last save) / curl wall" \
    "$(ratio "$many_download" "${wall[curl many]}")" "<" 1
check "40 files of 2 MiB: engine wall / aria2c -j4 wall" "$(ratio "${wall[engine many]}" "${wall[aria2c many]}")" "<" 1
check "200 MiB at 20 MiB/s a connection: engine throughput / curl's" \
    "$(ratio "${wall[curl limited]}" "${wall[engine limited]}")" ">=" 3.8
check "engine peak memory, 1 GiB (MiB)" "$(ratio "${memory[engine]}" 1024)" "<" 64
check "engine peak memory, 200 MiB (MiB)" "$(ratio "${memory[engine limited]}" 1024)" "<" 64
check "stop at full speed to the resting state (s)" "$full_stop_time" "<=" 1
check "stop in a silence to the resting state (s)" "$silent_stop_time" "<=" 1
check "ticks at 4 x 100 KiB/s after the first two: worst distance from 400 KiB/s (%)" "$tick_spread" "<=" 25
echo
echo "load after: $(uptime)"
