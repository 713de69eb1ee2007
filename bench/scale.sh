#!/usr/bin/env bash
# The collector at scale: 1, 2 and 4 collector processes on SQLite (one database file) and on
# a ClickHouse cluster of two shards on loopback (two servers; each collector writes to its own
# node's shard, the Distributed tables read both), driven by many concurrent clients whose
# requests the module itself builds and posts. Prints records per second for each, and lost:
# records acknowledged but not queryable afterwards (must be 0).
#   bench/scale.sh BUILD [SECONDS] [CLIENTS_PER_COLLECTOR] [RECORDS_PER_REQUEST]
set -euo pipefail
build=$(realpath "$1")
seconds="${2:-5}"
clients="${3:-16}"
per_request="${4:-20}"
repo=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d /tmp/qtelrec-scale-XXXXXX)
pids=()
clickhouse_pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2> /dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2> /dev/null || true; done
  for p in "${clickhouse_pids[@]}"; do kill "$p" 2> /dev/null || true; done
  for p in "${clickhouse_pids[@]}"; do while kill -0 "$p" 2> /dev/null; do sleep 0.1; done; done
  rm -rf "$work"
}
trap cleanup EXIT
collector="$build/collector/qtelrec-collector"
formats="$work/qfmt.dat"
printf 'tolva_public:1 type:byte lastver:int\r\nload:5 client:int n:int\r\n' > "$formats"

free_port() {
  local p
  while :; do
    p=$(shuf -i 20000-60999 -n 1)
    (echo > "/dev/tcp/127.0.0.1/$p") 2> /dev/null || { echo "$p"; return; }
  done
}

# The two-shard cluster, started once.
tcp1=$(free_port); tcp2=$(free_port)
read -r ch1 pid1 < <(bash "$repo/scripts/clickhouse-local" "$work/ch1" 0 "$tcp1" qtelrec_cluster "$tcp1,$tcp2")
read -r ch2 pid2 < <(bash "$repo/scripts/clickhouse-local" "$work/ch2" 0 "$tcp2" qtelrec_cluster "$tcp1,$tcp2")
clickhouse_pids=("$pid1" "$pid2")
shards=("$ch1" "$ch2")

# Starts collector i for a store; its URL on standard output.
start_collector() {
  local i="$1" kind="$2" run="$3" out="$work/$run/collector-$i.out"
  local store=(--db "$work/$run/records.db")
  [ "$kind" = clickhouse ] && store=(--clickhouse "${shards[$((i % 2))]}" --database "$run" --cluster qtelrec_cluster)
  "$collector" serve --formats "$formats" "${store[@]}" --address 127.0.0.1 --port 0 > "$out" 2> /dev/null &
  pids+=($!)
  for _ in $(seq 300); do
    grep -q '^listening on' "$out" 2> /dev/null && { sed -n 's/^listening on //p' "$out"; return; }
    sleep 0.05
  done
  echo "collector $i did not start" >&2
  exit 1
}

stored_count() {
  local kind="$1" run="$2"
  if [ "$kind" = clickhouse ]; then
    curl -sf "$ch1/?database=$run" --data-binary "SELECT count() FROM load"
  else
    sqlite3 "$work/$run/records.db" "SELECT COUNT(*) FROM load"
  fi
}

printf '%-10s %10s %14s %14s %6s\n' store collectors acknowledged records/s lost
for kind in sqlite clickhouse; do
  for n in 1 2 4; do
    run="${kind}_$n"
    mkdir -p "$work/$run"
    # Every shard gets its tables, whichever collectors write to it.
    if [ "$kind" = clickhouse ]; then
      for url in "${shards[@]}"; do
        "$collector" redecode --clickhouse "$url" --database "$run" --cluster qtelrec_cluster \
          --formats "$formats" > /dev/null
      done
    fi
    urls=()
    for i in $(seq 0 $((n - 1))); do urls+=("$(start_collector "$i" "$kind" "$run")"); done
    drivers=()
    for i in $(seq 0 $((n - 1))); do
      suite="$work/$run/suite-$i"
      mkdir -p "$suite" "$work/$run/root-$i"
      cp "$build/libqtelrec.so" "$build/helpers/libqtoolupd.so" "$build/bench/qtelrec_scale_driver" "$suite/"
      cp "$formats" "$suite/qfmt.dat"
      printf '[common]\r\nproduct=1\r\nserver1=%s/c/\r\nserver2=%s/c/\r\n' "${urls[$i]}" "${urls[$i]}" > "$suite/qctrl.dat"
      QTELREC_SYSTEM_ROOT="$work/$run/root-$i" "$suite/qtelrec_scale_driver" "$suite/libqtelrec.so" \
        "$clients" "$seconds" "$per_request" $((i * 1000)) > "$work/$run/driver-$i.out" &
      drivers+=($!)
    done
    for d in "${drivers[@]}"; do wait "$d"; done
    acknowledged=0
    elapsed=0
    for i in $(seq 0 $((n - 1))); do
      read -r _ a _ _ _ s < "$work/$run/driver-$i.out"
      acknowledged=$((acknowledged + a))
      elapsed=$(awk -v a="$elapsed" -v b="$s" 'BEGIN { print (b > a ? b : a) }')
    done
    # Stopped with SIGTERM: each finishes what it answered; then every acknowledged record must be
    # queryable.
    for p in "${pids[@]}"; do kill "$p" 2> /dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2> /dev/null || true; done
    pids=()
    stored=$(stored_count "$kind" "$run")
    lost=$((acknowledged > stored ? acknowledged - stored : 0))
    rate=$(awk -v a="$acknowledged" -v s="$elapsed" 'BEGIN { printf "%.0f", a / s }')
    printf '%-10s %10d %14d %14s %6d\n' "$kind" "$n" "$acknowledged" "$rate" "$lost"
  done
done
