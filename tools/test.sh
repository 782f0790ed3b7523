#!/usr/bin/env bash
# The whole test suite on a fresh Debian machine: installs what is missing,
# configures and builds the host preset (driver images, host tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, fuzzers, QEMU stories),
# then runs every test with CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh test
cmake --preset host
cmake --build --preset host
# One test per core: the QEMU boots and fuzz runs each keep a core busy.
ctest --preset host -j "$(nproc)" "$@"
