#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for SECONDS each, starting from
# its seeds and from what earlier runs found (kept in fuzz-corpus-run/).
# The test command runs it briefly; a longer run is the same with a larger
# number, e.g. bash scripts/fuzz.sh build/clang 3600
set -euo pipefail
cd "$(dirname "$0")/.."

usage="usage: scripts/fuzz.sh BUILD_DIR SECONDS"
build=${1:?$usage}
seconds=${2:?$usage}

shopt -s nullglob
targets=("$build"/fuzz/fuzz_*)
if [ ${#targets[@]} -eq 0 ]; then
  echo "No fuzz targets in $build/fuzz: configure with clang++ and -DZELCORA_BUILD_FUZZ=ON." >&2
  exit 1
fi

for target in "${targets[@]}"; do
  [ -f "$target" ] && [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus=fuzz-corpus-run/$name
  mkdir -p "$corpus"
  seed_dirs=()
  [ -d "$build/fuzz/seeds/$name" ] && seed_dirs+=("$build/fuzz/seeds/$name")
  echo "==> $name for ${seconds}s"
  # New inputs go to the first directory; a crash, leak or hang leaves its
  # input beside the corpus and fails the run.
  "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="fuzz-corpus-run/$name-" "$corpus" "${seed_dirs[@]}"
done
