#!/usr/bin/env bash
# Installs the Debian packages a job needs, only when some are missing.
#   tools/install-deps.sh image   - what building the driver image needs
#   tools/install-deps.sh test    - the whole test suite (host tests, fuzzers, benchmarks, QEMU, the BMC)
#   tools/install-deps.sh demo    - the demonstration (QEMU, OVMF, the BMC simulator and ipmitool)
#   tools/install-deps.sh bmc     - only the BMC simulator (openipmi's ipmi_sim) and ipmitool
set -euo pipefail

image_packages=(cmake ninja-build clang lld llvm python3)
test_packages=("${image_packages[@]}" clang-format libgtest-dev googletest libbenchmark-dev libclang-rt-14-dev
               libssl-dev
               qemu-system-x86 ovmf uefitool-cli python3 openipmi ipmitool)
bmc_packages=(openipmi ipmitool)
demo_packages=("${image_packages[@]}" qemu-system-x86 ovmf python3 "${bmc_packages[@]}")

case "${1:-test}" in
  image) wanted=("${image_packages[@]}") ;;
  demo) wanted=("${demo_packages[@]}") ;;
  test) wanted=("${test_packages[@]}") ;;
  bmc) wanted=("${bmc_packages[@]}") ;;
  *) echo "usage: $0 image|demo|test|bmc" >&2; exit 2 ;;
esac

missing=()
for package in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
