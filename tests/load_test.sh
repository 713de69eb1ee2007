#!/usr/bin/env bash
# A load test: 8 processes write records through the module while 2 others upload the cache to
# the collector, bounded in count and time; then every written record must be stored by the
# collector (once or more) or still be in the cache. Then a burst of one identical record from
# 4 processes at once, uploaded alone: saved = stored + still cached. Prints written, stored,
# still cached, duplicated and lost (lost must be 0).
#   load_test.sh BUILD                  a native build
#   load_test.sh BUILD-WINDOWS COLLECTOR  the Windows build under Wine (WINEPREFIX set), with the
#                                       native collector; the module uses the prefix's own
#                                       common data folder, which is emptied first
set -euo pipefail
build="$1"
writers=8
per_writer="${QTELREC_LOAD_RECORDS:-40}"
work=$(mktemp -d /tmp/qtelrec-load-XXXXXX)
collector_pid=""
cleanup() {
  [ -n "$collector_pid" ] && kill "$collector_pid" 2> /dev/null && wait "$collector_pid" 2> /dev/null
  rm -rf "$work"
}
trap cleanup EXIT
export QTELREC_SYSTEM_ROOT="$work/root"
mkdir -p "$work/root" "$work/suite"
if [ -e "$build/qtelrec.exe" ]; then
  collector="$2"
  cp "$build/qtelrec.dll" "$build/qtelrec.exe" "$build/helpers/qtoolupd.dll" \
    "$work/suite/"
  rm -rf "${WINEPREFIX:?}/drive_c/ProgramData/Varnel"
  wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
  host() { "$wine" "$work/suite/qtelrec.exe" "$@" | tr -d '\r'; }
else
  collector="$build/collector/qtelrec-collector"
  cp "$build/libqtelrec.so" "$build/qtelrec" "$build/helpers/libqtoolupd.so" "$work/suite/"
  host() { "$work/suite/qtelrec" "$@"; }
fi
printf 'pub:1 type:byte\r\nload:5 writer:int n:int\r\n' > "$work/suite/qfmt.dat"
"$collector" serve --formats "$work/suite/qfmt.dat" --db "$work/db" \
  --port 0 > "$work/collector.out" 2>&1 &
collector_pid=$!
for _ in $(seq 100); do grep -q '^listening' "$work/collector.out" && break; sleep 0.05; done
url=$(sed -n 's/^listening on //p' "$work/collector.out")
printf '[common]\r\nproduct=2\r\nserver2=%s/c/\r\n' "$url" > "$work/suite/qctrl.dat"
host public-info 010007 > /dev/null

deadline=$((SECONDS + 120))
writer_pids=()
for w in $(seq $writers); do
  (
    for n in $(seq "$per_writer"); do
      [ $SECONDS -lt $deadline ] || exit 1
      host write load --int writer="$w" --int n="$n" > /dev/null ||
        { echo "writer $w stopped at record $n: exit status $?" >&2; exit 1; }
    done
  ) &
  writer_pids+=($!)
done
for s in 1 2; do
  (
    while [ ! -e "$work/writers-done" ] && [ $SECONDS -lt $deadline ]; do
      host send > /dev/null 2>&1 || true
    done
  ) &
  sender_pids+=($!)
done
status=0
for p in "${writer_pids[@]}"; do wait "$p" || status=1; done
touch "$work/writers-done"
for p in "${sender_pids[@]}"; do wait "$p" || true; done
host send > /dev/null 2>&1 || true  # what is left after the writers

# A burst of the same event: 4 processes at once, each saving one identical record 250 times.
# Identical records share a name up to the tick remainder; none may replace another. One
# uploader alone afterwards, so nothing is sent twice: the counts must add up exactly.
burst=250
burst_pids=()
for b in 1 2 3 4; do
  host write load --int writer=0 --int n=0 --count "$burst" > /dev/null &
  burst_pids+=($!)
done
for p in "${burst_pids[@]}"; do wait "$p" || status=1; done
burst_saved=$((4 * burst))
burst_cached_before=$(host list | grep -c 'load:5&writer=0&n=0$' || true)
host send > /dev/null 2>&1 || true

kill "$collector_pid"
wait "$collector_pid" 2> /dev/null || true
collector_pid=""
sqlite3 "$work/db" "SELECT 'load:5&writer=' || writer || '&n=' || n FROM load" | sort > "$work/stored-raw"
grep -v '&writer=0&' "$work/stored-raw" > "$work/stored-all" || true
sort -u "$work/stored-all" > "$work/stored"
host list | sed -n 's/.*\(load:5&.*\)$/\1/p' | grep -v '&writer=0&' | sort -u > "$work/cached" || true
for w in $(seq $writers); do
  for n in $(seq "$per_writer"); do echo "load:5&writer=$w&n=$n"; done
done | sort > "$work/written"
written=$(wc -l < "$work/written")
stored=$(wc -l < "$work/stored")
cached=$(wc -l < "$work/cached")
duplicated=$(($(wc -l < "$work/stored-all") - stored))
lost=$(sort -u "$work/stored" "$work/cached" | comm -23 "$work/written" - | wc -l)
echo "records written $written, stored $stored, still cached $cached, duplicated $duplicated, lost $lost"
burst_stored=$(grep -c '^load:5&writer=0&n=0$' "$work/stored-raw" || true)
burst_cached=$(host list | grep -c 'load:5&writer=0&n=0$' || true)
burst_lost=$((burst_saved - burst_stored - burst_cached))
echo "identical burst: saved $burst_saved, cached before the upload $burst_cached_before, stored $burst_stored, still cached $burst_cached, lost $burst_lost"
[ "$status" = 0 ] && [ "$lost" = 0 ] && [ "$burst_lost" = 0 ] && [ "$burst_cached_before" = "$burst_saved" ]
