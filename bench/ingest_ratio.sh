#!/usr/bin/env bash
# One collector against its store's own insert rate, in turn within one run (ROUNDS rounds,
# each: the collector, then the reference, on the same rows):
#   clickhouse  records/s of one collector fed by CLIENTS module clients (bench/scale_driver.cc)
#               into ClickHouse, and of clickhouse-client inserting the same rows (the records'
#               table and one "qtelrec_requests" row per request) in batches of the collector's
#               own mean flush size; and the collector's CPU per record (user + system, /proc)
#   sqlite      the same into SQLite, against a plain program (Python's sqlite3) inserting the
#               same rows in transactions of 1,000
# With OTHER_BUILD (another build's folder: its qtelrec-collector, fed by this build's module
# and driver) that collector runs in the same rounds, right after the reference, and is measured
# against the same reference (a collector without the spool and its batch metrics, from before,
# has its batch size worked out from its commits). Prints each round and the ratios.
# QTELREC_SERVE_ARGS: more options for this build's collector (e.g. --io-threads 4). Everything
# it starts it stops, by process id; ports from PORTS.
#   bench/ingest_ratio.sh BUILD PORTS [SECONDS] [ROUNDS] [CLIENTS] [OTHER_BUILD]
set -euo pipefail
source "$(dirname "$0")/common.sh"
build=$(realpath "$1")
export QTELREC_PORTS="$2"
seconds="${3:-15}"
rounds="${4:-3}"
clients="${5:-256}"
other="${6:+$(realpath "$6")}"
per_request=20
repo=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/qtelrec-ratio-XXXXXX")
pids=()
trap 'stop "${pids[@]}"; rm -rf "$work"' EXIT
command -v clickhouse-client > /dev/null || { echo "no clickhouse-client (bash scripts/setup)" >&2; exit 1; }
formats="$work/qfmt.dat"
write_formats "$formats"
tcp=$(free_port)
read -r ch chpid < <(bash "$repo/scripts/clickhouse-local" "$work/ch" 0 "$tcp")
pids+=("$chpid")
q() { curl -sf "$ch/" --data-binary "$1"; }
suite="$work/suite"
mkdir -p "$suite" "$work/root"
cp "$build/libqtelrec.so" "$build/helpers/libqtoolupd.so" "$build/bench/qtelrec_scale_driver" "$suite/"
cp "$formats" "$suite/qfmt.dat"

# Runs the collector of build FOLDER on STORE options for the time given; prints "records/s
# cpu_us/rec mean_batch_rows acknowledged".
collector_run() {
  local from="$1" out="$work/collector.out" log="$work/collector.log" port
  shift
  local bin="$from/collector/qtelrec-collector" own=()
  # The spool and the bound per client address came in together: a collector from before has
  # neither.
  if "$bin" serve --help 2>&1 | grep -q -- '--spool'; then
    own=(--spool "$work/spool" --max-per-client 0)
  fi
  [ "$from" = "$build" ] && own+=(${QTELREC_SERVE_ARGS:-})
  rm -rf "$work/spool"
  port=$(free_port)
  "$bin" serve --formats "$formats" "$@" "${own[@]}" \
    --address 127.0.0.1 --port "$port" > "$out" 2> "$log" < /dev/null &
  local pid=$!
  pids+=("$pid")
  for _ in $(seq 600); do grep -q '^listening on' "$out" 2> /dev/null && break; sleep 0.05; done
  printf '[common]\r\nproduct=1\r\nserver1=http://127.0.0.1:%s/c/\r\nserver2=http://127.0.0.1:%s/c/\r\n' \
    "$port" "$port" > "$suite/qctrl.dat"
  local t0 t1
  t0=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  QTELREC_SYSTEM_ROOT="$work/root" "$suite/qtelrec_scale_driver" "$suite/libqtelrec.so" \
    "$clients" "$seconds" "$per_request" 0 > "$work/driver.out"
  t1=$(awk '{print $14 + $15}' "/proc/$pid/stat")
  local metrics
  metrics=$(curl -sf "http://127.0.0.1:$port/metrics")
  stop "$pid"
  local sum count
  read -r _ acknowledged _ _ _ elapsed < "$work/driver.out"
  sum=$(sed -n 's/^qtelrec_batch_rows_sum //p' <<< "$metrics")
  count=$(sed -n 's/^qtelrec_batch_rows_count //p' <<< "$metrics")
  if [ -z "$count" ]; then
    # Before the spool: one commit per group of waiting requests, a row per record and one per
    # request.
    count=$(sed -n 's/^qtelrec_commit_seconds_count //p' <<< "$metrics")
    sum=$((acknowledged + acknowledged / per_request))
  fi
  awk -v a="$acknowledged" -v s="$elapsed" -v t0="$t0" -v t1="$t1" -v hz="$(getconf CLK_TCK)" \
    -v sum="$sum" -v count="$count" -v t="$seconds" \
    'BEGIN { printf "%.0f %.2f %.0f %d\n", a / s, (t1 - t0) / hz * 1e6 / a, (count > 0 ? sum / count : 0), a }'
}

# The rows one collector writes for RECORDS records: "load" rows and one "qtelrec_requests"
# row per request, in files of BATCH rows each (records and requests in their proportion).
make_rows() {
  python3 - "$1" "$2" "$work/rows" "$per_request" << 'PY'
import os, sys
records, batch, folder, per = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
os.makedirs(folder, exist_ok=True)
raw = "\\005\\000" + "x" * 8
per_batch = max(per, batch * per // (per + 1))
n = 0
part = 0
while n < records:
    loads, requests = [], []
    for _ in range(0, per_batch, per):
        rid = 1000000 + n // per
        for k in range(per):
            loads.append(f"{rid}\t2026-01-01 00:00:00\t{n % 128}\t{n}\t{k + 1}\t{raw}\n")
            n += 1
        requests.append(f"{rid}\t2026-01-01 00:00:00\t1\tab\t{per + 1}\ttolva_public:1&type=7\t{raw}\n")
        if n >= records:
            break
    with open(f"{folder}/load-{part:06d}.tsv", "w") as f:
        f.writelines(loads)
    with open(f"{folder}/requests-{part:06d}.tsv", "w") as f:
        f.writelines(requests)
    part += 1
PY
}

printf '%-6s %-11s %-7s %12s %12s %8s %11s %11s\n' round store build collector/s reference/s ratio \
  cpu_us/rec batch_rows
ratios_ch=() ratios_sq=()
# The other build's collector on STORE options, against the reference given.
other_run() {
  local store="$1" reference="$2"
  shift 2
  [ -n "$other" ] || return 0
  local rate cpu batch acknowledged ratio
  read -r rate cpu batch acknowledged < <(collector_run "$other" "$@")
  ratio=$(awk -v c="$rate" -v r="$reference" 'BEGIN { printf "%.2f", c / r }')
  printf '%-6d %-11s %-7s %12d %12d %8s %11s %11s\n' "$round" "$store" other "$rate" "$reference" \
    "$ratio" "$cpu" "$batch"
  echo "$ratio" >> "$work/other_$store"
}
for round in $(seq "$rounds"); do
  # ClickHouse: the collector, then clickhouse-client on as many rows in its batches.
  db="ratio_$round"
  read -r rate cpu batch acknowledged < <(collector_run "$build" --clickhouse "$ch" --database "$db")
  rm -rf "$work/rows"
  make_rows "$acknowledged" "${batch%.*}"
  start=$(date +%s.%N)
  for f in "$work"/rows/load-*.tsv; do
    clickhouse-client --port "$tcp" --query "INSERT INTO $db.load FORMAT TabSeparated" < "$f"
    clickhouse-client --port "$tcp" --query "INSERT INTO $db.qtelrec_requests FORMAT TabSeparated" \
      < "${f/load-/requests-}"
  done
  end=$(date +%s.%N)
  reference=$(awk -v a="$acknowledged" -v s="$start" -v e="$end" 'BEGIN { printf "%.0f", a / (e - s) }')
  ratio=$(awk -v c="$rate" -v r="$reference" 'BEGIN { printf "%.2f", c / r }')
  ratios_ch+=("$ratio")
  printf '%-6d %-11s %-7s %12d %12d %8s %11s %11s\n' "$round" clickhouse this "$rate" "$reference" \
    "$ratio" "$cpu" "$batch"
  other_run clickhouse "$reference" --clickhouse "$ch" --database "${db}_other"
  # SQLite: the collector, then a plain program on the same rows, 1,000 per transaction.
  read -r rate cpu batch acknowledged < <(collector_run "$build" --db "$work/c$round.db")
  reference=$(python3 - "$work/p$round.db" "$acknowledged" "$per_request" << 'PY'
import sqlite3, sys, time
path, records, per = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
db = sqlite3.connect(path, isolation_level=None)
db.execute("PRAGMA journal_mode=WAL")
db.execute("CREATE TABLE load (request_id INTEGER NOT NULL, received_at INTEGER NOT NULL, client INTEGER, n INTEGER, qtelrec_index INTEGER NOT NULL, qtelrec_raw BLOB NOT NULL)")
db.execute("CREATE INDEX load_time ON load(received_at)")
db.execute("CREATE INDEX load_key ON load(request_id, qtelrec_index)")
db.execute("CREATE TABLE requests (id INTEGER PRIMARY KEY, received_at INTEGER NOT NULL, product INTEGER NOT NULL, machine_id TEXT, record_count INTEGER NOT NULL, public_info TEXT NOT NULL, public_info_raw BLOB NOT NULL)")
raw = b"\x05\x00" + b"x" * 8
start = time.monotonic()
n = 0
while n < records:
    db.execute("BEGIN")
    rows, reqs = [], []
    for _ in range(0, 1000, per):
        rid = n // per + 1
        reqs.append((rid, 1700000000, 1, "ab", per + 1, "tolva_public:1&type=7", raw))
        for k in range(per):
            rows.append((rid, 1700000000, n % 128, n, k + 1, raw))
            n += 1
    db.executemany("INSERT INTO requests VALUES (?, ?, ?, ?, ?, ?, ?)", reqs)
    db.executemany("INSERT INTO load VALUES (?, ?, ?, ?, ?, ?)", rows)
    db.execute("COMMIT")
print(round(n / (time.monotonic() - start)))
PY
)
  ratio=$(awk -v c="$rate" -v r="$reference" 'BEGIN { printf "%.2f", c / r }')
  ratios_sq+=("$ratio")
  printf '%-6d %-11s %-7s %12d %12d %8s %11s %11s\n' "$round" sqlite this "$rate" "$reference" \
    "$ratio" "$cpu" "$batch"
  other_run sqlite "$reference" --db "$work/o$round.db"
  rm -f "$work/c$round.db"* "$work/o$round.db"* "$work/p$round.db"*
done
echo "clickhouse ratios: ${ratios_ch[*]}; sqlite ratios: ${ratios_sq[*]}"
if [ -n "$other" ]; then
  echo "other build: clickhouse ratios: $(paste -sd' ' "$work/other_clickhouse"); sqlite ratios: $(paste -sd' ' "$work/other_sqlite")"
fi
