#!/usr/bin/env bash
# Batch benchmark: an archive-sized run of small files with every batch feature on (the tree walk,
# temporary names renamed into place, --resume, the record), against GNU parallel running lame.
#   bench/batch-bench.sh [BUILD_DIR]      (default: the repository's build/; FILES=1000)
# Prints the time ratio sonnetrix/parallel+lame on FILES one-second WAV files in a tree, both with
# two jobs. Installs nothing.
# Exit status: 0 the target was met, 1 a tool or a measured command failed, 2 the target was missed.
set -euo pipefail

BENCH_BUILD=${1:-}
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bench_setup batch-bench lame_enc.so lame:lame parallel:parallel
files=${FILES:-1000}
runs=${RUNS:-3}

echo "== Generating $files one-second WAV files in $work/src"
ffmpeg -v error -nostdin -f lavfi -i "sine=f=440:d=1:r=44100" -ac 2 -c:a pcm_s16le \
  -fflags +bitexact -map_metadata -1 "$work/one.wav" || die "ffmpeg could not make the source"
for ((i = 0; i < files; ++i)); do
  dir=$work/src/d$((i % 10))
  mkdir -p "$dir"
  cp "$work/one.wav" "$dir/f$i.wav"
done
find "$work/src" -name '*.wav' | sort >"$work/list"

sonnetrix_cmd="$cli -j 2 -r --resume --report $work/report.jsonl --quiet -f mp3 -b 128 -o $work/out-sonnetrix $work/src"
lame_cmd="parallel -j 2 lame --quiet -b 128 {} $work/out-lame/{#}.mp3 :::: $work/list"

echo "== Sanity check: one run, every output probed by its count and the record by its lines"
rm -rf "$work/out-sonnetrix"
$sonnetrix_cmd || die "sonnetrix-cli failed"
count=$(find "$work/out-sonnetrix" -name '*.mp3' | wc -l)
lines=$(wc -l <"$work/report.jsonl")
[ "$count" -eq "$files" ] && [ "$lines" -eq "$files" ] ||
  die "expected $files outputs and record lines, got $count and $lines"

echo "== sonnetrix-cli -j 2 -r --resume --report vs parallel -j 2 lame, $files files (${runs} runs)"
hyperfine --warmup 1 --runs "$runs" --export-json "$work/batch.json" \
  --prepare "rm -rf $work/out-sonnetrix $work/out-lame; mkdir -p $work/out-lame" \
  -n sonnetrix "$sonnetrix_cmd" -n parallel-lame "$lame_cmd"
mapfile -t wall < <(means "$work/batch.json")
wall_ratio=$(ratio "${wall[0]}" "${wall[1]}")
mapfile -t cpu < <(means "$work/batch.json" cpu)
cpu_ratio=$(ratio "${cpu[0]}" "${cpu[1]}")
verdict=$(python3 -c 'import sys; print("ok" if float(sys.argv[1]) <= 0.25 else "MISSED")' "$wall_ratio")

printf '\n== Summary (%s, load %s)\n' "$cli" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '  wall time     %8.3f s / parallel+lame %8.3f s  ratio %s  (target <= 0.25)  %s\n' \
  "${wall[0]}" "${wall[1]}" "$wall_ratio" "$verdict"
printf '                (CPU time ratio %s: a guide when the machine is busy)\n' "$cpu_ratio"
[ "$verdict" = ok ] || exit 2
