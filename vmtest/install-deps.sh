#!/usr/bin/env bash
# Installs what the QEMU stories and the demo need on a Debian machine:
# qemu-system-x86 (the q35 machine) and ovmf (the UEFI firmware). Only missing
# packages are installed; the package lists are refreshed once, and only when
# something is missing.
set -euo pipefail

packages=(qemu-system-x86 ovmf)
missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
if ! command -v apt-get >/dev/null; then
  echo "install-deps: no apt-get here; install ${missing[*]} by hand" >&2
  exit 1
fi
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
fi
echo "install-deps: installing ${missing[*]}"
"${sudo[@]}" apt-get update
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
