#!/usr/bin/env bash
# What one collector's inserts cost ClickHouse, at each client count: one collector writing to
# one ClickHouse server on loopback, fed for SECONDS by CLIENTS module clients
# (bench/scale_driver.cc), each run into a database of its own. For each run it prints:
#   records/s     acknowledged records per second
#   cpu_us/rec    the collector's CPU (user + system, from /proc) per acknowledged record
#   parts/s/tbl   new parts (inserts) per second per table, the largest of the tables, from
#                 system.parts (level 0; outdated parts stay 8 minutes, so none is missed)
#   merged/ins    rows written by merges over rows inserted (level > 0 over level 0), read once
#                 the collector has stopped
#   peak_MiB      the collector's peak resident memory (VmHWM)
# With OTHER_BUILD (another build's folder: its qtelrec-collector, fed by this build's module
# and driver) that collector runs right after this one at each client count, the same way.
# QTELREC_SERVE_ARGS: more options for this build's collector (e.g. --io-threads 4).
# Everything it starts it stops, by process id; ports from PORTS ("LOW-HIGH").
#   bench/parts.sh BUILD PORTS [SECONDS] ["CLIENTS..."] [OTHER_BUILD]
set -euo pipefail
source "$(dirname "$0")/common.sh"
build=$(realpath "$1")
export QTELREC_PORTS="$2"
seconds="${3:-180}"
clients_axis="${4:-16 64 256}"
other="${5:+$(realpath "$5")}"
per_request=20
repo=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/qtelrec-parts-XXXXXX")
pids=()
trap 'stop "${pids[@]}"; rm -rf "$work"' EXIT
formats="$work/qfmt.dat"
write_formats "$formats"
read -r ch chpid < <(bash "$repo/scripts/clickhouse-local" "$work/ch" 0 "$(free_port)")
pids+=("$chpid")
q() { curl -sf "$ch/" --data-binary "$1"; }
suite="$work/suite"
mkdir -p "$suite" "$work/root"
cp "$build/libqtelrec.so" "$build/helpers/libqtoolupd.so" "$build/bench/qtelrec_scale_driver" "$suite/"
cp "$formats" "$suite/qfmt.dat"

run_number=0
# One run of the collector of build FOLDER with CLIENTS clients; prints its row.
run() {
  local from="$1" name="$2" clients="$3"
  local bin="$from/collector/qtelrec-collector" own=() out="$work/collector.out" port pid
  run_number=$((run_number + 1))
  local db="parts_$run_number"
  # The spool and the bound per client address came in together: a collector from before has
  # neither.
  if "$bin" serve --help 2>&1 | grep -q -- '--spool'; then
    own=(--spool "$work/spool_$run_number" --max-per-client 0)
  fi
  [ "$from" = "$build" ] && own+=(${QTELREC_SERVE_ARGS:-})
  # A port free a moment ago may be taken by the time the collector binds it: then another.
  for _ in 1 2 3 4 5; do
    port=$(free_port)
    "$bin" serve --formats "$formats" --clickhouse "$ch" --database "$db" "${own[@]}" \
      --address 127.0.0.1 --port "$port" > "$out" 2> "$work/collector.log" < /dev/null &
    pid=$!
    pids+=("$pid")
    for _ in $(seq 600); do
      grep -q '^listening on' "$out" 2> /dev/null && break
      kill -0 "$pid" 2> /dev/null || break
      sleep 0.05
    done
    kill -0 "$pid" 2> /dev/null && break
  done
  kill -0 "$pid" 2> /dev/null || { echo "the collector did not start: $(head -c 500 "$work/collector.log")" >&2; exit 1; }
  printf '[common]\r\nproduct=1\r\nserver1=http://127.0.0.1:%s/c/\r\nserver2=http://127.0.0.1:%s/c/\r\n' \
    "$port" "$port" > "$suite/qctrl.dat"
  local t0 t1
  t0=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  QTELREC_SYSTEM_ROOT="$work/root" "$suite/qtelrec_scale_driver" "$suite/libqtelrec.so" \
    "$clients" "$seconds" "$per_request" 0 > "$work/driver.out"
  t1=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  local peak
  peak=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status")
  stop "$pid"  # SIGTERM: what its spool holds is written first
  rm -rf "$work/spool_$run_number"
  local acknowledged elapsed parts inserted merged
  read -r _ acknowledged _ _ _ elapsed < "$work/driver.out"
  parts=$(q "SELECT max(c) FROM (SELECT table, count() AS c FROM system.parts WHERE database = '$db' AND level = 0 GROUP BY table)")
  inserted=$(q "SELECT sum(rows) FROM system.parts WHERE database = '$db' AND level = 0")
  merged=$(q "SELECT sum(rows) FROM system.parts WHERE database = '$db' AND level > 0")
  awk -v b="$name" -v c="$clients" -v a="$acknowledged" -v s="$elapsed" -v t0="$t0" -v t1="$t1" \
    -v hz="$(getconf CLK_TCK)" -v p="$parts" -v i="$inserted" -v m="$merged" -v k="$peak" 'BEGIN {
      printf "%-6s %8d %12d %10.0f %11.2f %12.2f %10.2f %9.0f\n", b, c, a, a / s,
        (t1 - t0) / hz * 1e6 / (a > 0 ? a : 1), p / s, (i > 0 ? m / i : 0), k / 1024 }'
  q "DROP DATABASE $db" > /dev/null || true
}

printf '%-6s %8s %12s %10s %11s %12s %10s %9s\n' build clients acknowledged records/s cpu_us/rec \
  parts/s/tbl merged/ins peak_MiB
for clients in $clients_axis; do
  run "$build" this "$clients"
  [ -z "$other" ] || run "$other" other "$clients"
done
