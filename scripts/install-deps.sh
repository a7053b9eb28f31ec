#!/usr/bin/env bash
# Installs the Debian packages named in the given lists (run as root).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
pkgs=()
for list in "$@"; do
  while read -r p; do
    [[ -z "$p" || "$p" == \#* ]] && continue
    pkgs+=("$p")
  done < "$here/$list"
done
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
