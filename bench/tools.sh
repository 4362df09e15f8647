#!/usr/bin/env bash
# The first tools' timings with 1000 extra sleeping processes on the machine.
set -euo pipefail
build="${1:-build}"
pids=()
cleanup() { [ ${#pids[@]} -gt 0 ] && kill "${pids[@]}" 2>/dev/null; wait 2>/dev/null || true; }
trap cleanup EXIT
for _ in $(seq 1000); do
  sleep 600 &
  pids+=($!)
done
"$build/bench/vx-tools-bench" 21
