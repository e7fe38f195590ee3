#!/usr/bin/env bash
# Prints the Debian mirror this machine's apt uses (the first non-security
# archive in its source lists), so that everything our scripts fetch comes
# from the same place. PMX_DEBIAN_MIRROR overrides it. With neither, it stops:
# our scripts name no package host of their own.
set -euo pipefail
if [ -n "${PMX_DEBIAN_MIRROR:-}" ]; then
  echo "${PMX_DEBIAN_MIRROR%/}"
  exit 0
fi
# Where apt reads its sources, as apt itself resolves it (APT_CONFIG included).
source_list=/etc/apt/sources.list
source_parts=/etc/apt/sources.list.d/
if command -v apt-config >/dev/null; then
  eval "$(apt-config shell source_list Dir::Etc::sourcelist/f source_parts Dir::Etc::sourceparts/d 2>/dev/null)"
fi
uri=$(cat "$source_list" "${source_parts%/}"/*.sources "${source_parts%/}"/*.list 2>/dev/null |
  grep -v '^[[:space:]]*#' |
  grep -oE '(https?|file)://[^ ]*/debian/?( |$)' | grep -v security | head -n1 | tr -d ' ' || true)
if [ -z "$uri" ]; then
  echo "debian-mirror: no Debian archive in apt's sources ($source_list, $source_parts): set PMX_DEBIAN_MIRROR to the mirror's URL" >&2
  exit 1
fi
echo "${uri%/}"
