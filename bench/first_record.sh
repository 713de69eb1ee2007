#!/usr/bin/env bash
# A host process's first record against the size of the cache: a fresh `qtelrec` process loads
# the module, writes one 10-field record and exits, with 0, 10,000 and 100,000 files already in
# the cache folder. The files are real cache files: records of another table, written by the
# module's own SaveToCache under the names it gives them (bench/fill_cache.cc). Each size has a
# system root of its own, and the runs take the sizes in turn, in a new random order in every
# round, so that a drift of the machine weighs on every size alike. Prints the median time of
# one process at each size with its spread (10th and 90th percentile, lowest and highest), and
# the ratio of the medians of the largest and the empty cache (target: 1.2 or less).
#
# With OTHER, the build folder of another build (for instance the commit before a change), its
# module and host run in turn with this build's at every size, and the ratio of the two is
# printed as well.
#   bench/first_record.sh BUILD [RUNS] [OTHER]
set -euo pipefail
export LC_ALL=C
build="$1"
runs="${2:-200}"
other="${3:-}"
work=$(mktemp -d "${TMPDIR:-/tmp}/qtelrec-first-XXXXXX")
trap 'rm -rf "$work"' EXIT
sizes=(0 10000 100000)
builds=(this)
[ -n "$other" ] && builds+=(other)

formats='pub:1 type:byte\r\nten:42 a:int b:int c:int d:int64 e:string f:string g:string h:binary i:bit j:bit\r\nfill:7 n:int s:string\r\n'
for b in "${builds[@]}"; do
  from="$build"
  [ "$b" = other ] && from="$other"
  mkdir -p "$work/suite-$b"
  cp "$from/libqtelrec.so" "$from/qtelrec" "$from/helpers/libqtoolupd.so" "$work/suite-$b/"
  printf "$formats" > "$work/suite-$b/qfmt.dat"
  printf '[common]\r\nproduct=2\r\n' > "$work/suite-$b/qctrl.dat"
done

write() {
  "$work/suite-$1/qtelrec" write ten --int a=1 --int b=2 --int c=3 --int d=4 --string e=telemetry \
    --string f="an event of a program" --string g=x --binary h=0102030405060708 --int i=1 \
    --int j=0 > /dev/null
}

declare -A cache
for files in "${sizes[@]}"; do
  export QTELREC_SYSTEM_ROOT="$work/root-$files"
  mkdir -p "$QTELREC_SYSTEM_ROOT"
  write this  # makes the folders
  cache[$files]=$(find "$QTELREC_SYSTEM_ROOT" -type d -name qich2)
  [ -n "${cache[$files]}" ] || { echo "no cache folder" >&2; exit 1; }
  rm -f "${cache[$files]}"/42-*.ich
  if [ "$files" -gt 0 ]; then
    "$build/bench/qtelrec_fill_cache" "$work/suite-this/libqtelrec.so" fill "$files"
  fi
  echo "cache folder of size $files: $(find "${cache[$files]}" -name '*.ich' | wc -l) files, such as $(ls "${cache[$files]}" | head -1)"
done

configs=()
for b in "${builds[@]}"; do
  for files in "${sizes[@]}"; do configs+=("$b:$files"); done
done

# One process per run; the file it wrote is removed again, so that every run meets the same
# folder. The first round warms the page cache and is not counted.
for round in $(seq 0 "$runs"); do
  for config in $(printf '%s\n' "${configs[@]}" | shuf); do
    b="${config%%:*}"
    files="${config##*:}"
    export QTELREC_SYSTEM_ROOT="$work/root-$files"
    start=$EPOCHREALTIME
    write "$b"
    end=$EPOCHREALTIME
    rm -f "${cache[$files]}"/42-*.ich
    [ "$round" -eq 0 ] || echo "$start $end" | awk '{printf "%.3f\n", ($2 - $1) * 1000}' >> "$work/times-$b-$files"
  done
done

# "median p10 p90 lowest highest" of the milliseconds in a file.
stats() {
  sort -n "$1" | awk '{v[NR] = $1} END {
    printf "%.3f %.3f %.3f %.3f %.3f\n", v[int((NR + 1) / 2)], v[int(NR * 0.1) + 1], v[int(NR * 0.9)], v[1], v[NR]}'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

declare -A median
for b in "${builds[@]}"; do
  for files in "${sizes[@]}"; do
    read -r med p10 p90 low high < <(stats "$work/times-$b-$files")
    median[$b:$files]=$med
    echo "$b build, $files files in the cache folder: one process, one record: median $med ms" \
      "(10th-90th percentile $p10-$p90, lowest $low, highest $high; $runs runs)"
  done
  echo "$b build: ratio of the medians, 10,000 / 0: $(ratio "${median[$b:10000]}" "${median[$b:0]}")," \
    "100,000 / 0: $(ratio "${median[$b:100000]}" "${median[$b:0]}") (target 1.2 or less)"
done
if [ -n "$other" ]; then
  for files in "${sizes[@]}"; do
    echo "$files files: other build / this build: $(ratio "${median[other:$files]}" "${median[this:$files]}")"
  done
fi
