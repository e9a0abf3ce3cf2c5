#!/usr/bin/env bash
# Times the engine's whole download (the headless driver through the real bootstrap, the
# allocation included) beside curl (one stream) and aria2c (four streams) against nginx on
# 127.0.0.1: a 1 GiB file at full speed, and a 200 MiB file with nginx's limit_rate 20m per
# connection. Each program runs twice in a row and its faster run counts. Prints wall and CPU
# seconds, peak memory, the ratios and whether each target is met. Not a test: CI does not
# run it.
#
#     bash bench/transfer_bench.sh [build folder]      (default: build)
#
# BENCH_DIR names the folder for the files (default /var/tmp); every program writes there.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
driver=$build/tests/ferrymark_driver
encrypt_tool=$build/tools/ferrymark_encrypt
for program in "$driver" "$encrypt_tool"; do
    [ -x "$program" ] || { echo "no $program: build the project first" >&2; exit 2; }
done
for tool in nginx curl aria2c python3 /usr/bin/time; do
    command -v "$tool" >/dev/null || { echo "missing $tool (bash scripts/setup)" >&2; exit 2; }
done

work=$(mktemp -d "${BENCH_DIR:-/var/tmp}/ferrymark-bench-XXXXXX")
chmod 755 "$work" # nginx's workers read the files as another user
nginx_pid=
cleanup() {
    [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
base=http://127.0.0.1:$port
passphrase=benchmark
mkdir -p "$work/www/limited" "$work/nginx/logs" "$work/nginx/tmp" "$work/out"

echo "making the files in $work ..."
head -c 1G /dev/urandom >"$work/www/big.bin"
head -c 200M /dev/urandom >"$work/www/limited/medium.bin"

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
        location /tz/ { default_type text/plain; return 200 "America/New_York"; }
    }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 50); do curl -sf -o /dev/null "$base/ip" && break; sleep 0.1; done
cat "$work/www/big.bin" "$work/www/limited/medium.bin" >/dev/null

# run <label> <expected file> <command...>: times two downloads in a row into $work/out, checks
# their bytes and keeps the faster. The first of a program's runs pays for what the one before
# it left on the disk (a gigabyte to free, its metadata to write), whichever program that was.
declare -A wall cpu memory
run() {
    local label=$1 expected=$2 output w u s m
    shift 2
    wall[$label]=
    for _ in 1 2; do
        rm -rf "$work/out" "$work/data" && mkdir -p "$work/out" "$work/data"
        sync
        /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$@" >"$work/log" 2>&1 || {
            echo "$label failed:" >&2
            tail -5 "$work/log" >&2
            exit 1
        }
        output=$(find "$work/out" -type f -name "$(basename "$expected")" | head -1)
        cmp -s "$output" "$expected" || { echo "$label: the downloaded bytes differ" >&2; exit 1; }
        read -r w u s m <"$work/time"
        if [ -z "${wall[$label]}" ] || awk -v a="$w" -v b="${wall[$label]}" 'BEGIN { exit !(a < b) }'; then
            wall[$label]=$w
            cpu[$label]=$(awk -v u="$u" -v s="$s" 'BEGIN { print u + s }')
            memory[$label]=$m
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
echo
echo "200 MiB at 20 MiB/s per connection"
run "curl limited" "$work/www/limited/medium.bin" curl -s -o "$work/out/medium.bin" "$base/limited/medium.bin"
run "engine limited" "$work/www/limited/medium.bin" "${engine[@]}" \
    FERRYMARK_LOCATIONS_URL="$base/Benchlimited-locations.dat" "$driver" "$work/out"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { print a / b }'; }
check() { # text, value, comparison, target
    local verdict=missed
    if awk -v v="$2" -v t="$4" -v op="$3" 'BEGIN { exit !(op == "<=" ? v <= t : op == "<" ? v < t : v >= t) }'; then
        verdict=met
    fi
    printf '%-48s %6.2f  (target %s %s)  %s\n' "$1" "$2" "$3" "$4" "$verdict"
}
echo
check "engine wall / curl wall" "$(ratio "${wall[engine]}" "${wall[curl]}")" "<=" 0.5
check "engine wall / aria2c wall" "$(ratio "${wall[engine]}" "${wall[aria2c]}")" "<=" 0.25
check "engine cpu / curl cpu" "$(ratio "${cpu[engine]}" "${cpu[curl]}")" "<=" 1.5
check "rate-limited: engine throughput / curl's" "$(ratio "${wall[curl limited]}" "${wall[engine limited]}")" ">=" 3.8
check "engine peak memory, 1 GiB (MiB)" "$(ratio "${memory[engine]}" 1024)" "<" 64
check "engine peak memory, 200 MiB (MiB)" "$(ratio "${memory[engine limited]}" 1024)" "<" 64
