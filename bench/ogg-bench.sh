#!/usr/bin/env bash
# Ogg Vorbis benchmark: sonnetrix-cli against the oggenc command on the same WAV file, at quality 4.
#   bench/ogg-bench.sh [BUILD_DIR]      (default: the repository's build/)
# Prints the time ratio sonnetrix/oggenc and the peak memory of both on a 3-minute file.
# Installs nothing.
# Exit status: 0 all targets met, 1 a tool or a measured command failed, 2 a target was missed.
set -euo pipefail

BENCH_BUILD=${1:-}
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bench_setup ogg-bench vorbis.so oggenc:vorbis-tools
runs=${RUNS:-5}
memory_runs=${MEMORY_RUNS:-5}
mkdir -p "$work/out" "$work/out-oggenc"

# Median over `memory_runs` runs of the peak resident set of a command, in MiB (a single reading
# varies by a few hundred KiB with what the page cache maps in). The command must succeed.
peak_mib() {
  local log=$work/rss.txt readings=()
  for ((i = 0; i < memory_runs; i++)); do
    /usr/bin/time -f %M -o "$log" "$@" >/dev/null 2>&1 || die "failed: $*"
    readings+=("$(tail -n 1 "$log")")
  done
  python3 -c 'import statistics, sys; print(f"{statistics.median(map(int, sys.argv[1:])) / 1024:.2f}")' \
    "${readings[@]}"
}

echo "== Generating test audio in $work"
src=$work/a.wav
make_programme "$src" # the same three minutes in every benchmark
echo "   a.wav $(($(stat -c %s "$src") / 1048576)) MiB"

ours="$cli -f ogg -q 4 --quiet -o $work/out $src"
theirs="oggenc -Q -q 4 -o $work/out-oggenc/a.ogg $src"

echo "== Sanity check: one conversion each, decoded back"
$ours || die "sonnetrix-cli failed on $src"
$theirs || die "oggenc failed on $src"
for f in "$work/out/a.ogg" "$work/out-oggenc/a.ogg"; do
  duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$f") ||
    die "ffprobe cannot read $f"
  python3 -c 'import sys; sys.exit(abs(float(sys.argv[1]) - 180) > 0.05)' "$duration" ||
    die "$f lasts $duration s instead of 180 s"
done
size_ours=$(stat -c %s "$work/out/a.ogg")
size_theirs=$(stat -c %s "$work/out-oggenc/a.ogg")

echo "== Single file: sonnetrix-cli vs oggenc (${runs} runs)"
hyperfine --warmup 1 --runs "$runs" --export-json "$work/single.json" \
  --prepare "rm -f $work/out/a.ogg $work/out-oggenc/a.ogg" \
  -n sonnetrix "$ours" -n oggenc "$theirs"
mapfile -t wall < <(means "$work/single.json")
wall_ratio=$(ratio "${wall[0]}" "${wall[1]}")
mapfile -t cpu < <(means "$work/single.json" cpu)
cpu_ratio=$(ratio "${cpu[0]}" "${cpu[1]}")

echo "== Peak memory (max RSS, median of ${memory_runs})"
# shellcheck disable=SC2086 # the command lines are split into words on purpose
mem_ours=$(peak_mib $ours)
echo "   sonnetrix-cli: $mem_ours MiB"
# shellcheck disable=SC2086
mem_theirs=$(peak_mib $theirs)
echo "   oggenc:        $mem_theirs MiB"

# Optional and load-independent: user-space instructions of both on the first 20 s, counted by
# valgrind (callgrind), all threads together. A guide to the wall-time ratio on an idle machine.
instr_ratio="n/a (valgrind not installed)"
if command -v valgrind >/dev/null 2>&1; then
  echo "== Instruction counts on a 20 s excerpt (valgrind)"
  ffmpeg -v error -nostdin -i "$src" -t 20 -c:a pcm_s16le -fflags +bitexact -map_metadata -1 \
    "$work/excerpt.wav" || die "ffmpeg could not make the excerpt"
  count() {
    valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" "$@" 2>&1 >/dev/null |
      sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
  }
  instr_ours=$(count "$cli" -f ogg -q 4 --quiet -o "$work/out" "$work/excerpt.wav")
  instr_theirs=$(count oggenc -Q -q 4 -o "$work/out-oggenc/excerpt.ogg" "$work/excerpt.wav")
  [ -n "$instr_ours" ] && [ -n "$instr_theirs" ] || die "valgrind could not count instructions"
  instr_ratio=$(ratio "$instr_ours" "$instr_theirs")
  echo "   sonnetrix-cli: $instr_ours, oggenc: $instr_theirs"
fi

verdicts=$(python3 - "$wall_ratio" "$mem_ours" "$mem_theirs" <<'EOF'
import sys
wall, mine, theirs = map(float, sys.argv[1:])
ok = lambda c: "ok" if c else "MISSED"
print(ok(wall <= 1.05), ok(mine <= theirs + 4))
EOF
)
read -r v_wall v_mem <<<"$verdicts"

printf '\n== Summary (%s, quality 4, 3-minute 44.1 kHz stereo)\n' "$cli"
printf '  wall time     %8.3f s / oggenc %8.3f s  ratio %s  (target <= 1.05)  %s\n' \
  "${wall[0]}" "${wall[1]}" "$wall_ratio" "$v_wall"
printf '                (CPU time ratio %s: a guide when the machine is busy)\n' "$cpu_ratio"
printf '                (instruction ratio %s: the same measure without the machine'"'"'s load)\n' \
  "$instr_ratio"
printf '  peak memory   %8s MiB / oggenc %8s MiB  (target <= oggenc + 4 MiB)  %s\n' \
  "$mem_ours" "$mem_theirs" "$v_mem"
printf '  file size     %8s B / oggenc %8s B (the same audio; the comments differ)\n' \
  "$size_ours" "$size_theirs"

[[ "$v_wall $v_mem" == "ok ok" ]] || exit 2
