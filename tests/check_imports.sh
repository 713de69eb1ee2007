#!/usr/bin/env bash
# Fails unless every Windows module given imports only DLLs that are part of Windows: a DLL of
# any other name would be looked up in the host program's search path.
set -euo pipefail
objdump="$1"
shift
allowed=" kernel32.dll advapi32.dll shell32.dll ole32.dll bcrypt.dll msvcrt.dll winhttp.dll "
status=0
for module in "$@"; do
  imports=$("$objdump" -p "$module" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u)
  [ -n "$imports" ] || { echo "$module: no import table read"; status=1; continue; }
  for name in $imports; do
    case "$allowed" in
      *" $name "*) ;;
      *) echo "$module imports $name, which is not part of Windows"; status=1 ;;
    esac
  done
  echo "$(basename "$module"): $(echo $imports)"
done
exit $status
