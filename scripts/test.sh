#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite twice:
# an optimised build and an AddressSanitizer + UndefinedBehaviorSanitizer
# build, both with g++ and warnings as errors. Between the two, installs the
# optimised library, builds two applications against it and runs them: one
# alone, and the README's first application (after its refusals of arguments
# it cannot use) against the standalone device simulator; then has the example
# cancel a purchase on the simulator's slow card. Then builds the library and
# the fuzz targets with clang++ and runs each fuzz target for a short while.
# The last line says what ran and that it passed, or which stage failed.
set -euo pipefail
cd "$(dirname "$0")/.."

stage=setup
package_dir=
simulator_pid=
finish() {
  local status=$?
  if [ -n "$simulator_pid" ]; then stop_simulator || true; fi
  if [ -n "$package_dir" ]; then rm -rf "$package_dir"; fi
  if [ "$status" -ne 0 ]; then echo "==> FAILED at stage: $stage (exit status $status)"; fi
}
trap finish EXIT

bash scripts/setup.sh
source scripts/configure.sh

jobs=$(nproc)

# Builds a configured folder and runs its tests.
run_suite() {
  cmake --build "$1" -j "$jobs"
  ctest --test-dir "$1" -j "$jobs" --output-on-failure --timeout 180
}

# How many tests a configured folder holds.
test_count() {
  ctest --test-dir "$1" -N | sed -n 's/^Total Tests: //p'
}

# Builds the project in folder $1 against the SDK installed in the package
# folder, into its subfolder $2, with warnings as errors.
build_against_package() {
  cmake -S "$1" -B "$package_dir/$2" -G Ninja -DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_FLAGS="-Wall -Wextra -Wpedantic -Werror" -DCMAKE_PREFIX_PATH="$package_dir/prefix" >/dev/null
  cmake --build "$package_dir/$2" -j "$jobs"
}

# Starts the standalone device simulator on a free loopback port, with the
# options given, and sets simulator_port, waiting at most ten seconds for it to
# listen.
start_simulator() {
  local log=$package_dir/simulator.log
  build/release/tools/zelcora_device_simulator "$@" >"$log" 2>&1 &
  simulator_pid=$!
  simulator_port=
  for _ in $(seq 100); do
    simulator_port=$(sed -n 's|^Device simulator listening on ws://127\.0\.0\.1:\([0-9]*\)$|\1|p' "$log")
    if [ -n "$simulator_port" ]; then return 0; fi
    if ! kill -0 "$simulator_pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "The device simulator did not start listening:" >&2
  cat "$log" >&2
  return 1
}

# Stops the simulator by its process id: asked to stop, it closes and exits
# 0; one still running after five seconds is killed, and that fails.
stop_simulator() {
  local pid=$simulator_pid status=0
  simulator_pid=
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 50); do
    if ! kill -0 "$pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "The device simulator did not stop within five seconds: killed" >&2
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || status=$?
  return "$status"
}

stage="release build and tests"
echo "==> build/release"
configure_release
run_suite build/release

# Applications' projects built against the installed release library.
stage="installed package"
echo "==> installed package"
package_dir=$(mktemp -d)
cmake --install build/release --prefix "$package_dir/prefix" >/dev/null
build_against_package tests/package consumer
"$package_dir/consumer/zelcora_consumer"

stage="first application"
echo "==> first application"
# The README shows the application's code: it must be the file built here.
if ! diff -u <(awk '/^```cpp$/ { inside = 1; next } inside && /^```$/ { exit } inside' README.md) \
  examples/first_app/first_app.cpp; then
  echo "README.md's first application differs from examples/first_app/first_app.cpp" >&2
  exit 1
fi
build_against_package examples/first_app first_app
first_app=$package_dir/first_app/zelcora_first_app
# Arguments it cannot use are refused at once, in one line, with status 2;
# so are the standalone simulator's.
for help in --help -h; do
  if [[ $("$first_app" "$help") != "usage: zelcora_first_app "* ]]; then
    echo "zelcora_first_app $help printed no usage" >&2
    exit 1
  fi
done
simulator=build/release/tools/zelcora_device_simulator
for command in "$first_app 127.0.0.1 abc" "$first_app 127.0.0.1 99999" "$first_app not-an-ip 8765" \
  "$first_app -x" "$simulator --address localhost" "$simulator --port" "$simulator --verbose"; do
  status=0
  refusal=$(timeout 5 $command 2>&1) || status=$?
  if [ "$status" -ne 2 ] || [ "$(wc -l <<<"$refusal")" -ne 1 ]; then
    echo "$command: exit status $status, not 2 with one line:" >&2
    echo "$refusal" >&2
    exit 1
  fi
done
start_simulator
if ! timeout 120 "$first_app" 127.0.0.1 "$simulator_port"; then
  echo "What the device simulator received:" >&2
  cat "$package_dir/simulator.log" >&2
  exit 1
fi
stop_simulator

stage="a cancel against a slow card"
echo "==> a cancel against a slow card"
# The README's way to try a cancel: the simulator reads the card slowly, and
# the example cancels the purchase while it does.
start_simulator --card-seconds 20
cancel_log=$package_dir/cancel.log
if ! timeout 60 build/release/examples/zelcora_example --connect "127.0.0.1:$simulator_port" --purchase 12.50 \
  --cancel-after 2 >"$cancel_log" 2>&1 || ! grep -q '^\[ ok \] purchase 12.5 cancelled' "$cancel_log"; then
  cat "$cancel_log" "$package_dir/simulator.log" >&2
  exit 1
fi
stop_simulator

# -O0 keeps the sanitizer build's compile time down; the suite is I/O-bound.
stage="sanitizer build and tests"
echo "==> build/sanitize"
configure build/sanitize g++ -DCMAKE_BUILD_TYPE=Debug -DZELCORA_WARNINGS_AS_ERRORS=ON -DZELCORA_SANITIZE=ON \
  -DZELCORA_BUILD_TESTS=ON -DZELCORA_BUILD_BENCH=OFF -DZELCORA_BUILD_EXAMPLES=OFF
run_suite build/sanitize

stage="clang build"
echo "==> build/clang"
configure build/clang clang++ -DCMAKE_BUILD_TYPE=Debug -DZELCORA_WARNINGS_AS_ERRORS=ON \
  -DZELCORA_BUILD_TESTS=OFF -DZELCORA_BUILD_BENCH=OFF -DZELCORA_BUILD_EXAMPLES=OFF -DZELCORA_BUILD_FUZZ=ON
cmake --build build/clang -j "$jobs"

# The fuzzers' progress lines go to a log, shown only when a run fails.
stage="fuzzing"
fuzz_seconds=${ZELCORA_FUZZ_SECONDS:-20}
fuzz_log=build/clang/fuzz.log
echo "==> fuzzing, ${fuzz_seconds}s a target (log: $fuzz_log)"
if ! bash scripts/fuzz.sh build/clang "$fuzz_seconds" >"$fuzz_log" 2>&1; then
  cat "$fuzz_log"
  exit 1
fi

echo "==> PASSED: $(test_count build/release) tests in build/release and $(test_count build/sanitize) in" \
  "build/sanitize, the installed package with the first application against the device simulator," \
  "a cancel against its slow card," \
  "the clang build, and each fuzz target for ${fuzz_seconds}s"
