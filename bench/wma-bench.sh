#!/usr/bin/env bash
# WMA benchmark: sonnetrix-cli against ffmpeg's own WMA v2 encoder on the same WAV, at 96 kbit/s.
#   bench/wma-bench.sh [BUILD_DIR]      (default: the repository's build/)
# Prints the time ratio sonnetrix/ffmpeg on a 3-minute 44.1 kHz stereo file and the peak memory
# of both. Installs nothing.
# Exit status: 0 all targets met, 1 a tool or a measured command failed, 2 a target was missed.
set -euo pipefail

BENCH_BUILD=${1:-}
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bench_setup wma-bench wmaudsdk.so
runs=${RUNS:-7}
mkdir -p "$work/out-sonnetrix" "$work/out-ffmpeg"

echo "== Generating test audio in $work"
src=$work/a.wav
make_programme "$src" # the same three minutes in every benchmark

sonnetrix_cmd="$cli -f wma -b 96 --quiet -o $work/out-sonnetrix $src"
ffmpeg_cmd="ffmpeg -v error -nostdin -y -i $src -c:a wmav2 -b:a 96k $work/out-ffmpeg/a.wma"

echo "== Sanity check: one conversion, probed back"
$sonnetrix_cmd || die "sonnetrix-cli failed on $src"
probe=$(ffprobe -v error -show_entries stream=codec_name,sample_rate,channels:format=duration \
  -of csv=p=0 "$work/out-sonnetrix/a.wma" | tr '\n' ',') || die "ffprobe cannot read the WMA file"
python3 - "$probe" <<'PY' || die "unexpected WMA file: $probe"
import sys
f = sys.argv[1].strip(",").split(",")
codec, rate, channels, duration = f[0], int(f[1]), int(f[2]), float(f[3])
sys.exit(not (codec == "wmav2" and rate == 44100 and channels == 2 and abs(duration - 180) < 1))
PY

echo "== sonnetrix-cli vs ffmpeg, wmav2 96 kbit/s (${runs} runs)"
hyperfine --warmup 1 --runs "$runs" --export-json "$work/wma.json" \
  --prepare "rm -f $work/out-sonnetrix/a.wma $work/out-ffmpeg/a.wma" \
  -n sonnetrix "$sonnetrix_cmd" -n ffmpeg "$ffmpeg_cmd"
mapfile -t wall < <(means "$work/wma.json")
wall_ratio=$(ratio "${wall[0]}" "${wall[1]}")
mapfile -t cpu < <(means "$work/wma.json" cpu)
cpu_ratio=$(ratio "${cpu[0]}" "${cpu[1]}")

echo "== Peak memory (max RSS)"
# shellcheck disable=SC2086 # the commands are word lists on purpose
mem_sonnetrix=$(peak_mib $sonnetrix_cmd)
# shellcheck disable=SC2086
mem_ffmpeg=$(peak_mib $ffmpeg_cmd)

verdicts=$(python3 - "$wall_ratio" "$mem_sonnetrix" "$mem_ffmpeg" <<'PY'
import sys
wall, mine, theirs = map(float, sys.argv[1:])
ok = lambda c: "ok" if c else "MISSED"
print(ok(wall <= 1.05), ok(mine <= theirs + 4))
PY
)
read -r v_wall v_mem <<<"$verdicts"

printf '\n== Summary (%s)\n' "$cli"
printf '  wall time     %8.3f s / ffmpeg %8.3f s  ratio %s  (target <= 1.05)  %s\n' \
  "${wall[0]}" "${wall[1]}" "$wall_ratio" "$v_wall"
printf '                (CPU time ratio %s: a guide when the machine is busy)\n' "$cpu_ratio"
printf '  peak memory   %s MiB / ffmpeg %s MiB  (target <= ffmpeg + 4 MiB)  %s\n' \
  "$mem_sonnetrix" "$mem_ffmpeg" "$v_mem"

[[ "$v_wall $v_mem" == "ok ok" ]] || exit 2
