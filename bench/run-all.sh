#!/usr/bin/env bash
# Runs the format benchmarks, the second input path's, the ReplayGain one and the batch
# benchmark one after the other, so every ratio in a report comes from one sitting on one machine
# state: bench/run-all.sh [BUILD_DIR]
# Exit status: the worst of them (0 all targets met, 2 a target missed, 1 a failure).
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
worst=0
for bench in mp3 wma ogg input replaygain batch; do
  echo "=== $bench (load: $(cut -d' ' -f1-3 /proc/loadavg))"
  "$here/$bench-bench.sh" "$@"
  status=$?
  if ((status == 1 || (status == 2 && worst == 0))); then worst=$status; fi
  echo
done
exit "$worst"
