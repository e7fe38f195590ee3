#!/usr/bin/env bash
# Prints the Debian mirror this machine's apt uses (the first non-security
# archive in its source lists), so that everything our scripts fetch comes
# from the same place. PMX_DEBIAN_MIRROR overrides it.
set -euo pipefail
if [ -n "${PMX_DEBIAN_MIRROR:-}" ]; then
  echo "${PMX_DEBIAN_MIRROR%/}"
  exit 0
fi
uri=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list 2>/dev/null |
  grep -v '^[[:space:]]*#' |
  grep -oE '(https?|file)://[^ ]*/debian/?( |$)' | grep -v security | head -n1 | tr -d ' ' || true)
uri=${uri:-http://deb.debian.org/debian}
echo "${uri%/}"
