#!/usr/bin/env bash
# Installs what is missing, builds the example program and runs it against the
# embedded device simulator.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
source scripts/configure.sh
configure_release
cmake --build build/release -j "$(nproc)" --target zelcora_example
exec build/release/examples/zelcora_example "$@"
