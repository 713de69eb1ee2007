#!/usr/bin/env bash
# Installs the build into a fresh prefix and starts from what it installs, as a new user would:
# the sample settings files of share/qtelrec/ go beside the installed module (only the
# collector's address is changed), the installed collector serves, the installed host checks
# the settings and writes and sends a record, and the installed examples are built against the
# package, the C++ one with find_package and the C one with pkg-config, each delivering a record.
# Nothing is set in the environment for the programs to find their libraries or the module its
# helper; only the machine (QTELREC_SYSTEM_ROOT, the POSIX backend's stand-in for the machine's
# own folders) is the test's own.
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

# The samples and the examples are installed.
share="$work/prefix/share/qtelrec"
for f in qfmt.dat qfmtvalue.dat qctrl.dat examples/CMakeLists.txt examples/caller.c examples/caller.cc; do
  test -f "$share/$f" || { echo "no $f in share/qtelrec"; exit 1; }
done

# The installed collector, and the sample settings files beside the installed module, pointed at
# it.
cp "$share/qfmt.dat" "$share/qfmtvalue.dat" "$libdir/"
"$work/prefix/bin/qtelrec-collector" serve --formats "$libdir/qfmt.dat" --db "$work/db" --port 0 \
  > "$work/collector.out" 2> /dev/null &
collector_pid=$!
for _ in $(seq 100); do grep -q '^listening on' "$work/collector.out" 2> /dev/null && break; sleep 0.05; done
url=$(sed -n 's/^listening on //p' "$work/collector.out")
[ -n "$url" ] || { echo "the collector did not start"; exit 1; }
sed "s|http://127.0.0.1:18710|$url|" "$share/qctrl.dat" > "$libdir/qctrl.dat"
export QTELREC_SYSTEM_ROOT="$work/root"
mkdir -p "$QTELREC_SYSTEM_ROOT"

"$work/prefix/bin/qtelrec" check > "$work/check.out" ||
  { echo "check finds the samples wrong:"; cat "$work/check.out"; exit 1; }
"$work/prefix/bin/qtelrec" write app_start --string program=host --string version=1 --int pid=3 \
  --int elevated=0 > /dev/null
"$work/prefix/bin/qtelrec" send | grep -q "^sent 1, dropped 0, kept 0$" ||
  { echo "the installed host sent nothing"; exit 1; }

cmake -S "$share/examples" -B "$work/caller" -DCMAKE_PREFIX_PATH="$work/prefix" > /dev/null
cmake --build "$work/caller" > /dev/null
"$work/caller/caller" | grep -qx delivered || { echo "the CMake caller delivered nothing"; exit 1; }
PKG_CONFIG_PATH="$libdir/pkgconfig" cc -o "$work/caller-pc" "$share/examples/caller.c" \
  $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs qtelrec)
out=$("$work/caller-pc")
[[ "$out" =~ ^[0-9a-f]{32}$'\n'delivered$ ]] || { echo "unexpected output of the C caller: $out"; exit 1; }
"$work/prefix/bin/qtelrec" machine-id | grep -Eq '^[0-9a-f]{32}$'

kill "$collector_pid"
wait "$collector_pid" 2> /dev/null || true
collector_pid=""
stored=$(sqlite3 "$work/db" "SELECT group_concat(program) FROM (SELECT program FROM app_start ORDER BY program)")
[ "$stored" = "caller,host" ] || { echo "the collector stored app_start '$stored', not caller,host"; exit 1; }
daily=$(sqlite3 "$work/db" "SELECT lastreporttime FROM daily_status")
[ "$daily" = "5000000000" ] || { echo "the collector stored daily_status '$daily', not 5000000000"; exit 1; }
echo "installed package works from its samples: the host, the C++ and the C example each delivered a record"
