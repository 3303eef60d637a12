#!/bin/sh
# Installs the Debian packages the build, the tests and the benchmarks need,
# skipping those already present. Runs apt-get only when something is missing.
set -eu

PACKAGES="meson ninja-build pkg-config g++ python3-dev python3-venv python3-numpy
python3-pytest python3-mesonpy pybind11-dev libfmt-dev libgtest-dev
libgmock-dev libbenchmark-dev liberfa-dev libzstd-dev libicu-dev python3-astropy python3-h5py python3-scipy"

# `setup.sh fuzz` also installs clang with the libFuzzer runtime.
[ "${1:-}" = "fuzz" ] && PACKAGES="$PACKAGES clang libclang-rt-14-dev"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

[ -z "$missing" ] && exit 0

echo "installing:$missing"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
# shellcheck disable=SC2086
$SUDO apt-get install -y -q --no-install-recommends $missing
