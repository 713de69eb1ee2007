#!/usr/bin/env bash
# A host process's first record against the size of the cache: a fresh `qtelrec` process loads
# the module, writes one 10-field record and exits, with 0, 10,000 and 100,000 files already in
# the cache folder. Prints the mean time of one such process for each size and the ratio of
# the largest to the empty cache (target: 1.2 or less).
#   bench/first_record.sh BUILD [RUNS]
set -euo pipefail
build="$1"
runs="${2:-200}"
work=$(mktemp -d /tmp/qtelrec-first-XXXXXX)
trap 'rm -rf "$work"' EXIT
export QTELREC_SYSTEM_ROOT="$work/root"
mkdir -p "$work/suite" "$work/root"
cp "$build/libqtelrec.so" "$build/qtelrec" "$build/helpers/libqtoolupd.so" "$work/suite/"
printf 'pub:1 type:byte\r\nten:42 a:int b:int c:int d:int64 e:string f:string g:string h:binary i:bit j:bit\r\n' \
  > "$work/suite/qfmt.dat"
printf '[common]\r\nproduct=2\r\n' > "$work/suite/qctrl.dat"
host="$work/suite/qtelrec"
write() {
  "$host" write ten --int a=1 --int b=2 --int c=3 --int d=4 --string e=telemetry \
    --string f="an event of a program" --string g=x --binary h=0102030405060708 --int i=1 \
    --int j=0 > /dev/null
}
write  # makes the folders
cache=$(find "$work/root" -type d -name qich2)
[ -n "$cache" ] || { echo "no cache folder" >&2; exit 1; }

# Mean milliseconds of one process over $runs runs; the files it wrote are removed again, so
# every run meets the same folder.
measure() {
  local start end
  start=$(date +%s%N)
  for _ in $(seq "$runs"); do write; done
  end=$(date +%s%N)
  find "$cache" -name '42-*' -delete
  echo "scale=3; ($end - $start) / $runs / 1000000" | bc
}

declare -A mean
for files in 0 10000 100000; do
  find "$cache" -name '1-*' -delete
  # Files of another table, named as the module names cache files.
  if [ "$files" -gt 0 ]; then
    (cd "$cache" && seq 1 "$files" | sed 's/.*/1-0-0-&.ich/' | xargs touch)
  fi
  measure > /dev/null  # warm the page cache
  mean[$files]=$(measure)
  echo "files in the cache folder: $files; one process, one record: ${mean[$files]} ms"
done
echo "ratio 100,000 / 0: $(echo "scale=2; ${mean[100000]} / ${mean[0]}" | bc) (target 1.2 or less)"
