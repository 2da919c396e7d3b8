#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite twice:
# an optimised build and an AddressSanitizer + UndefinedBehaviorSanitizer
# build, both with g++ and warnings as errors. Between the two, installs the
# optimised library and builds and runs an application against it. Then builds the library and the
# fuzz targets with clang++ and runs each fuzz target for a short while.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
generator=(-G Ninja)

run_suite() {
  local dir=$1; shift
  echo "==> $dir"
  cmake -S . -B "$dir" "${generator[@]}" -DCMAKE_CXX_COMPILER=g++ -DZELCORA_WARNINGS_AS_ERRORS=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 180
}

run_suite build/release -DCMAKE_BUILD_TYPE=Release -DZELCORA_BUILD_TESTS=ON
# An application's project built against the installed release library.
echo "==> installed package"
package_dir=$(mktemp -d)
trap 'rm -rf "$package_dir"' EXIT
cmake --install build/release --prefix "$package_dir/prefix" >/dev/null
cmake -S tests/package -B "$package_dir/build" "${generator[@]}" -DCMAKE_CXX_COMPILER=g++ \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$package_dir/prefix" >/dev/null
cmake --build "$package_dir/build" -j "$jobs"
"$package_dir/build/zelcora_consumer"

# -O0 keeps the sanitizer build's compile time down; the suite is I/O-bound.
run_suite build/sanitize -DCMAKE_BUILD_TYPE=Debug -DZELCORA_SANITIZE=ON -DZELCORA_BUILD_TESTS=ON \
  -DZELCORA_BUILD_BENCH=OFF -DZELCORA_BUILD_EXAMPLES=OFF

echo "==> build/clang"
cmake -S . -B build/clang "${generator[@]}" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug -DZELCORA_WARNINGS_AS_ERRORS=ON \
  -DZELCORA_BUILD_TESTS=OFF -DZELCORA_BUILD_BENCH=OFF -DZELCORA_BUILD_EXAMPLES=OFF -DZELCORA_BUILD_FUZZ=ON >/dev/null
cmake --build build/clang -j "$jobs"
if [ -x scripts/fuzz.sh ]; then
  bash scripts/fuzz.sh build/clang "${ZELCORA_FUZZ_SECONDS:-20}"
fi
