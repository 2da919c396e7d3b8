#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite twice:
# an optimised build and an AddressSanitizer + UndefinedBehaviorSanitizer
# build, both with g++ and warnings as errors. Between the two, installs the
# optimised library and builds and runs an application against it. Then builds the library and the
# fuzz targets with clang++ and runs each fuzz target for a short while.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

source scripts/configure.sh

jobs=$(nproc)

# Builds a configured folder and runs its tests.
run_suite() {
  cmake --build "$1" -j "$jobs"
  ctest --test-dir "$1" -j "$jobs" --output-on-failure --timeout 180
}

echo "==> build/release"
configure_release
run_suite build/release
# An application's project built against the installed release library.
echo "==> installed package"
package_dir=$(mktemp -d)
trap 'rm -rf "$package_dir"' EXIT
cmake --install build/release --prefix "$package_dir/prefix" >/dev/null
cmake -S tests/package -B "$package_dir/build" -G Ninja -DCMAKE_CXX_COMPILER=g++ \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$package_dir/prefix" >/dev/null
cmake --build "$package_dir/build" -j "$jobs"
"$package_dir/build/zelcora_consumer"

# -O0 keeps the sanitizer build's compile time down; the suite is I/O-bound.
echo "==> build/sanitize"
configure build/sanitize g++ -DCMAKE_BUILD_TYPE=Debug -DZELCORA_WARNINGS_AS_ERRORS=ON -DZELCORA_SANITIZE=ON \
  -DZELCORA_BUILD_TESTS=ON -DZELCORA_BUILD_BENCH=OFF -DZELCORA_BUILD_EXAMPLES=OFF
run_suite build/sanitize

echo "==> build/clang"
configure build/clang clang++ -DCMAKE_BUILD_TYPE=Debug -DZELCORA_WARNINGS_AS_ERRORS=ON \
  -DZELCORA_BUILD_TESTS=OFF -DZELCORA_BUILD_BENCH=OFF -DZELCORA_BUILD_EXAMPLES=OFF -DZELCORA_BUILD_FUZZ=ON
cmake --build build/clang -j "$jobs"
if [ -x scripts/fuzz.sh ]; then
  bash scripts/fuzz.sh build/clang "${ZELCORA_FUZZ_SECONDS:-20}"
fi
