#!/usr/bin/env bash
# The main job: builds the driver images and shows the driver at work in QEMU
# with OVMF, two boots of one machine (vmtest/demo.py; options pass through,
# e.g. --second sata).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh demo
exec python3 vmtest/demo.py "$@"
