#!/usr/bin/env bash
# Fails unless the module's dynamic symbol table (a DLL's export table) defines exactly the
# names of its export map.
set -euo pipefail
module="$1"
map="$2"
expected=$(sed -n 's/^ *\([A-Za-z_][A-Za-z0-9_]*\);$/\1/p' "$map" | sort)
case "$module" in
  *.dll)
    actual=$(x86_64-w64-mingw32-objdump -p "$module" |
      sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/s/^\s*\[ *[0-9]*\] //p' | sort -u) ;;
  *)
    actual=$(nm -D --defined-only "$module" | awk '{print $3}' | sed 's/@.*//' | sort -u) ;;
esac
if [ "$expected" != "$actual" ]; then
  echo "exported symbols differ from the export map"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
echo "exports: $(echo "$actual" | tr '\n' ' ')"
