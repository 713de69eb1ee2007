#!/usr/bin/env bash
# Installs the build into a fresh prefix, then builds a tiny caller against the installed
# package (with find_package, and with pkg-config) and runs it.
set -euo pipefail
build="$1"
source_dir="$2"
work=$(mktemp -d /tmp/qtelrec-install-XXXXXX)
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" > /dev/null
test -f "$work/prefix/include/qtelrec/qtelrec.h"
test -x "$work/prefix/bin/qtelrec"
libdir=$(ls -d "$work"/prefix/lib*/ | head -n1)
test -f "$libdir/libqtoolupd.so"
cmake -S "$source_dir/tests/install_caller" -B "$work/caller" -DCMAKE_PREFIX_PATH="$work/prefix" > /dev/null
cmake --build "$work/caller" > /dev/null
export QTELREC_SYSTEM_ROOT="$work/root"
mkdir -p "$QTELREC_SYSTEM_ROOT"
id=$(LD_LIBRARY_PATH="$libdir" "$work/caller/caller")
[[ "$id" =~ ^[0-9a-f]{32}$ ]] || { echo "unexpected output: $id"; exit 1; }
PKG_CONFIG_PATH="$libdir/pkgconfig" cc -o "$work/caller-pc" "$source_dir/tests/install_caller/caller.c" \
  $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs qtelrec)
id2=$(LD_LIBRARY_PATH="$libdir" "$work/caller-pc")
[[ "$id2" =~ ^[0-9a-f]{32}$ ]] || { echo "unexpected output: $id2"; exit 1; }
"$work/prefix/bin/qtelrec" machine-id | grep -Eq '^[0-9a-f]{32}$'
echo "installed package works: $id, $id2"
