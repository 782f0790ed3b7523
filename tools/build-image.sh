#!/usr/bin/env bash
# Builds the driver images (target platform and QEMU q35 settings) and
# reports where they are and how large they are.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh image
cmake --preset image >/dev/null
cmake --build --preset image
for image in build/image/BootDeviceAlertDxe.efi build/image/BootDeviceAlertDxeQ35.efi; do
  echo "$(realpath "$image"): $(stat -c %s "$image") bytes"
done
