#!/usr/bin/env bash
# The collector at scale: N collectors behind haproxy (scripts/collectors-haproxy), each with its
# own spool, writing to a ClickHouse cluster of two shards on loopback (each collector to a node
# of its shard; the Distributed tables read both), driven by many concurrent clients whose
# requests the module itself builds and posts (bench/scale_driver.cc). Collectors and clients
# are separate axes. For each run it prints:
#   records/s     acknowledged records per second
#   cpu_us/rec    CPU of the collectors (user + system, from /proc) per acknowledged record
#   parts/s/tbl   new parts (inserts) per second per table per collector, the largest of the
#                 tables, from system.parts
#   merged/ins    rows written by merges over rows inserted, from system.parts (level > 0 over
#                 level 0; outdated parts stay for 8 minutes, so all are counted)
#   lost          acknowledged records not in the store (each acknowledged batch looked for)
#   dup           records stored more than once as readers see them (FINAL)
#   unacked       records stored whose request was not acknowledged (an answer lost on the way)
# Everything it starts it stops, by process id; every port is taken from PORTS.
#   bench/scale.sh BUILD PORTS [SECONDS] [RECORDS_PER_REQUEST]
#   PORTS: "LOW-HIGH"; COLLECTORS (default "1 2 4") and CLIENTS (per collector, default "64")
#   in the environment give the axes.
set -euo pipefail
source "$(dirname "$0")/common.sh"
build=$(realpath "$1")
export QTELREC_PORTS="$2"
seconds="${3:-30}"
per_request="${4:-20}"
collectors_axis="${COLLECTORS:-1 2 4}"
clients_axis="${CLIENTS:-64}"
repo=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/qtelrec-scale-XXXXXX")
started=()  # every process id this script started, directly or through the scripts
stop_all() {
  for p in "${started[@]}"; do kill "$p" 2> /dev/null || true; done
  for p in "${started[@]}"; do
    for _ in $(seq 600); do kill -0 "$p" 2> /dev/null || break; sleep 0.1; done
    kill -9 "$p" 2> /dev/null || true
  done
  started=()
}
cleanup() {
  stop_all
  rm -rf "$work"
}
trap cleanup EXIT
formats="$work/qfmt.dat"
write_formats "$formats"

# The two-shard cluster, for every run.
tcp1=$(free_port); tcp2=$(free_port)
read -r ch1 pid1 < <(bash "$repo/scripts/clickhouse-local" "$work/ch1" 0 "$tcp1" qtelrec_cluster "$tcp1,$tcp2")
clickhouse_pids=("$pid1")
read -r ch2 pid2 < <(bash "$repo/scripts/clickhouse-local" "$work/ch2" 0 "$tcp2" qtelrec_cluster "$tcp1,$tcp2")
clickhouse_pids+=("$pid2")
trap 'cleanup; for p in "${clickhouse_pids[@]}"; do kill "$p" 2> /dev/null || true; done; for p in "${clickhouse_pids[@]}"; do while kill -0 "$p" 2> /dev/null; do sleep 0.1; done; done' EXIT
shards=("$ch1" "$ch2")
q() { curl -sf "$1/" --data-binary "$2"; }

# CPU seconds (user + system) of the processes, from /proc.
cpu_ticks() {
  local total=0 p
  for p in "$@"; do
    [ -r "/proc/$p/stat" ] || continue
    total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat")))
  done
  echo "$total"
}

printf '%-10s %8s %12s %10s %11s %10s %9s %5s %5s %8s\n' collectors clients acknowledged records/s \
  cpu_us/rec parts/s/tbl merged/ins lost dup unacked
run_number=0
for n in $collectors_axis; do
  for clients in $clients_axis; do
    run_number=$((run_number + 1))
    run="scale_$run_number"
    mkdir -p "$work/$run"
    # Every shard gets its tables, whichever collectors write to it. A shard's redecode reads the
    # quarantine through the tables over both shards, which fails until the other shard has its
    # tables too: the first round makes them, the second must succeed.
    make_tables() {
      "$build/collector/qtelrec-collector" redecode --clickhouse "$1" --database "$run" \
        --cluster qtelrec_cluster --formats "$formats" > /dev/null
    }
    for url in "${shards[@]}"; do make_tables "$url" 2> /dev/null || true; done
    for url in "${shards[@]}"; do make_tables "$url"; done
    bash "$repo/scripts/collectors-haproxy" "$build" "$work/$run/lb" "$n" "$formats" \
      --clickhouse "$ch1,$ch2" --database "$run" --cluster qtelrec_cluster > "$work/$run/lb.out"
    read -r front haproxy_pid collector_pids < "$work/$run/lb.out"
    read -r -a collector_pids <<< "$collector_pids"
    started+=("$haproxy_pid" "${collector_pids[@]}")
    suite="$work/$run/suite"
    mkdir -p "$suite" "$work/$run/root"
    cp "$build/libqtelrec.so" "$build/helpers/libqtoolupd.so" "$build/bench/qtelrec_scale_driver" "$suite/"
    cp "$formats" "$suite/qfmt.dat"
    printf '[common]\r\nproduct=1\r\nserver1=%s/c/\r\nserver2=%s/c/\r\n' "$front" "$front" > "$suite/qctrl.dat"
    hz=$(getconf CLK_TCK)
    cpu_before=$(cpu_ticks "${collector_pids[@]}")
    QTELREC_SYSTEM_ROOT="$work/$run/root" "$suite/qtelrec_scale_driver" "$suite/libqtelrec.so" \
      $((clients * n)) "$seconds" "$per_request" 0 "$work/$run/acks.tsv" > "$work/$run/driver.out"
    cpu_after=$(cpu_ticks "${collector_pids[@]}")
    read -r _ acknowledged _ _ _ elapsed < "$work/$run/driver.out"
    # Stopped with SIGTERM: each writes what its spool holds before it ends.
    stop_all
    # Each acknowledged batch, looked for record by record.
    q "$ch1" "CREATE TABLE default.acks_$run (client Int32, lo Int32, hi Int32) ENGINE = Memory"
    curl -sf "$ch1/?query=INSERT%20INTO%20default.acks_$run%20FORMAT%20TabSeparated" \
      --data-binary @"$work/$run/acks.tsv"
    acked="(SELECT client, toInt32(lo + arrayJoin(range(toUInt32(hi - lo + 1)))) AS n FROM default.acks_$run)"
    stored="(SELECT assumeNotNull(client), assumeNotNull(n) FROM $run.load FINAL)"
    lost=$(q "$ch1" "SELECT count() FROM $acked WHERE (client, n) GLOBAL NOT IN $stored")
    dup=$(q "$ch1" "SELECT count() - uniqExact(client, n) FROM $run.load FINAL")
    unacked=$(q "$ch1" "SELECT uniqExact(client, n) FROM $run.load FINAL WHERE (assumeNotNull(client), assumeNotNull(n)) GLOBAL NOT IN $acked")
    # Parts: inserts per table per second per collector (each node's own, its collectors'),
    # and rows merged over rows inserted.
    parts=0 inserted=0 merged=0
    for url in "${shards[@]}"; do
      per_table=$(q "$url" "SELECT max(c) FROM (SELECT table, count() AS c FROM system.parts WHERE database = '${run}_shard' AND level = 0 GROUP BY table)")
      parts=$((parts > per_table ? parts : per_table))
      inserted=$((inserted + $(q "$url" "SELECT sum(rows) FROM system.parts WHERE database = '${run}_shard' AND level = 0")))
      merged=$((merged + $(q "$url" "SELECT sum(rows) FROM system.parts WHERE database = '${run}_shard' AND level > 0")))
    done
    per_node=$(((n + 1) / 2))
    awk -v n="$n" -v c="$clients" -v a="$acknowledged" -v s="$elapsed" -v t0="$cpu_before" \
      -v t1="$cpu_after" -v hz="$hz" -v p="$parts" -v pn="$per_node" -v i="$inserted" \
      -v m="$merged" -v l="$lost" -v d="$dup" -v u="$unacked" 'BEGIN {
        printf "%-10d %8d %12d %10.0f %11.2f %10.2f %9.2f %5d %5d %8d\n", n, c, a, a / s,
          (t1 - t0) / hz * 1e6 / (a > 0 ? a : 1), p / s / pn, (i > 0 ? m / i : 0), l, d, u }'
  done
done
