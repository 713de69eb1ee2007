#!/usr/bin/env bash
# The operator's view against collection, on SQLite: a store of about ROWS records (sent through
# the module first), then in turn within one run (ROUNDS rounds):
#   idle      the collection rate of a few module clients alone, and the view's answer time
#             (each /api endpoint, polled by one client) while nothing else happens
#   loaded    the same collection while 16 view clients poll every endpoint without pause,
#             and the view's answer time meanwhile
# A collection request's time is the clients over the rate (each client sends one at a time);
# its ratio loaded over idle is what the view costs the senders. Everything it starts it stops.
#   bench/view_load.sh BUILD PORTS [ROWS] [SECONDS] [ROUNDS]
set -euo pipefail
source "$(dirname "$0")/common.sh"
build=$(realpath "$1")
export QTELREC_PORTS="$2"
rows="${3:-3000000}"
seconds="${4:-10}"
rounds="${5:-3}"
work=$(mktemp -d "${TMPDIR:-/tmp}/qtelrec-view-XXXXXX")
pids=()
trap 'stop "${pids[@]}"; rm -rf "$work"' EXIT
formats="$work/qfmt.dat"
write_formats "$formats"
port=$(free_port)
ui=$(free_port)
"$build/collector/qtelrec-collector" serve --formats "$formats" --db "$work/records.db" \
  --port "$port" --ui-port "$ui" > "$work/out" 2> "$work/log" < /dev/null &
pids+=($!)
for _ in $(seq 600); do grep -q '^operator view on' "$work/out" 2> /dev/null && break; sleep 0.05; done
suite="$work/suite"
mkdir -p "$suite" "$work/root"
cp "$build/libqtelrec.so" "$build/helpers/libqtoolupd.so" "$build/bench/qtelrec_scale_driver" "$formats" "$suite/"
printf '[common]\r\nproduct=1\r\nserver1=http://127.0.0.1:%s/c/\r\nserver2=http://127.0.0.1:%s/c/\r\n' "$port" "$port" > "$suite/qctrl.dat"
drive() {  # CLIENTS SECONDS: prints acknowledged records per second
  QTELREC_SYSTEM_ROOT="$work/root" "$suite/qtelrec_scale_driver" "$suite/libqtelrec.so" "$1" "$2" 20 0 \
    > "$work/driver.out"
  awk '{ printf "%.0f\n", $2 / $6 }' "$work/driver.out"
}
# The store filled through the collector.
count() { sqlite3 "$work/records.db" "SELECT IFNULL(SUM(count), 0) FROM qtelrec_minutes WHERE store_name = 'load'"; }
while [ "$(count)" -lt "$rows" ]; do drive 64 5 > /dev/null; done
# Polls every endpoint with CLIENTS threads for SECONDS; prints the median answer time in ms.
poll() {
  python3 - "$ui" "$1" "$2" << 'PY'
import sys, threading, time, urllib.request
port, clients, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
paths = ["/api/records?range=hour", "/api/records?range=days", "/api/requests?range=hour",
         "/api/quarantine", "/api/tables", "/api/latest?table=load&limit=200", "/api/machines"]
times = []
lock = threading.Lock()
def run():
    end = time.monotonic() + seconds
    i = 0
    while time.monotonic() < end:
        start = time.monotonic()
        urllib.request.urlopen(f"http://127.0.0.1:{port}{paths[i % len(paths)]}").read()
        with lock:
            times.append(time.monotonic() - start)
        i += 1
threads = [threading.Thread(target=run) for _ in range(clients)]
for t in threads: t.start()
for t in threads: t.join()
times.sort()
print(f"{times[len(times) // 2] * 1000:.2f}")
PY
}
stored=$(count)
echo "store: $stored records"
printf '%-6s %14s %14s %10s %16s %16s\n' round idle_rec/s loaded_rec/s time_x view_idle_ms view_loaded_ms
senders=4
for round in $(seq "$rounds"); do
  view_idle=$(poll 1 3)
  idle=$(drive "$senders" "$seconds")
  poll 16 "$((seconds + 2))" > "$work/poll.out" &
  poller=$!
  sleep 1
  loaded=$(drive "$senders" "$seconds")
  wait "$poller"
  view_loaded=$(cat "$work/poll.out")
  awk -v r="$round" -v i="$idle" -v l="$loaded" -v vi="$view_idle" -v vl="$view_loaded" \
    'BEGIN { printf "%-6d %14d %14d %10.2f %16s %16s\n", r, i, l, i / l, vi, vl }'
done
