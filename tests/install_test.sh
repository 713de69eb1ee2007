#!/usr/bin/env bash
# Installs the build into a fresh prefix, then builds a C++ caller against the installed
# package with find_package and a C caller with pkg-config, and has each deliver a record to
# the installed collector, as the installed host does with send-now. Nothing is set in the
# environment for the programs to find their libraries or the module its helper; only the
# machine (QTELREC_SYSTEM_ROOT, the POSIX backend's stand-in for the machine's own folders) is
# the test's own.
set -euo pipefail
build="$1"
source_dir="$2"
work=$(mktemp -d /tmp/qtelrec-install-XXXXXX)
collector_pid=""
cleanup() {
  [ -n "$collector_pid" ] && kill "$collector_pid" 2> /dev/null && wait "$collector_pid" 2> /dev/null
  rm -rf "$work"
}
trap cleanup EXIT
unset LD_LIBRARY_PATH
cmake --install "$build" --prefix "$work/prefix" > /dev/null
test -f "$work/prefix/include/qtelrec/qtelrec.h"
test -x "$work/prefix/bin/qtelrec"
libdir=$(ls -d "$work"/prefix/lib*/ | head -n1)
libdir=${libdir%/}
test -f "$libdir/libqtoolupd.so"

# The installed collector, and the settings files beside the installed module.
printf 'tolva_public:1 type:byte\r\nev:5 n:int\r\n' > "$libdir/qfmt.dat"
"$work/prefix/bin/qtelrec-collector" serve --formats "$libdir/qfmt.dat" --db "$work/db" --port 0 \
  > "$work/collector.out" 2> /dev/null &
collector_pid=$!
for _ in $(seq 100); do grep -q '^listening on' "$work/collector.out" 2> /dev/null && break; sleep 0.05; done
url=$(sed -n 's/^listening on //p' "$work/collector.out")
[ -n "$url" ] || { echo "the collector did not start"; exit 1; }
printf '[common]\r\nproduct=1\r\nserver1=%s/c/\r\nserver2=%s/c/\r\n' "$url" "$url" > "$libdir/qctrl.dat"
export QTELREC_SYSTEM_ROOT="$work/root"
mkdir -p "$QTELREC_SYSTEM_ROOT"

cmake -S "$source_dir/examples" -B "$work/caller" -DCMAKE_PREFIX_PATH="$work/prefix" > /dev/null
cmake --build "$work/caller" > /dev/null
"$work/caller/caller" | grep -qx delivered || { echo "the CMake caller delivered nothing"; exit 1; }
PKG_CONFIG_PATH="$libdir/pkgconfig" cc -o "$work/caller-pc" "$source_dir/examples/caller.c" \
  $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs qtelrec)
out=$("$work/caller-pc")
[[ "$out" =~ ^[0-9a-f]{32}$'\n'delivered$ ]] || { echo "unexpected output of the C caller: $out"; exit 1; }
"$work/prefix/bin/qtelrec" send-now ev --int n=3 | grep -q "SendNow: accepted" ||
  { echo "the installed host delivered nothing"; exit 1; }
"$work/prefix/bin/qtelrec" machine-id | grep -Eq '^[0-9a-f]{32}$'

kill "$collector_pid"
wait "$collector_pid" 2> /dev/null || true
collector_pid=""
stored=$(sqlite3 "$work/db" "SELECT group_concat(n) FROM (SELECT n FROM ev ORDER BY n)")
[ "$stored" = "1,2,3" ] || { echo "the collector stored '$stored', not 1,2,3"; exit 1; }
echo "installed package works: the C caller, the C++ caller and the host each delivered a record"
