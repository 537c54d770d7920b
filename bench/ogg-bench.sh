#!/usr/bin/env bash
# Ogg Vorbis benchmark: sonnetrix-cli against the oggenc command on the same WAV files, at quality 4.
#   bench/ogg-bench.sh [BUILD_DIR]      (default: the repository's build/)
# Prints the time ratios sonnetrix/oggenc (wall and CPU) on a 3-minute and a 20-minute file, the
# speed of vorbis.so's segmenting on a one-thread pool, and the peak memory of both tools.
# Installs nothing.
# Exit status: 0 all targets met, 1 a tool or a measured command failed, 2 a target was missed.
set -euo pipefail
# vorbis.so segments a stream that is the only one open: as the benchmark's single conversions are.

BENCH_BUILD=${1:-}
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bench_setup ogg-bench vorbis.so oggenc:vorbis-tools
runs=${RUNS:-9}
long_runs=${LONG_RUNS:-3}
memory_runs=${MEMORY_RUNS:-5}
long_memory_runs=${LONG_MEMORY_RUNS:-3}
mkdir -p "$work/out" "$work/out-oggenc" "$work/out-pool1" "$work/out-one"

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
# Twenty minutes: a 44-byte header, then the samples of a.wav over and over.
long=$work/long.wav
python3 - "$src" "$long" <<'EOF' || die "could not make $long"
import struct, sys
src, dst = sys.argv[1], sys.argv[2]
data = open(src, "rb").read()
pos = 12
while data[pos:pos + 4] != b"data":  # walk the chunks to the samples
    pos += 8 + struct.unpack_from("<I", data, pos + 4)[0]
fmt_at = data.index(b"fmt ")
fmt = data[fmt_at + 8:fmt_at + 24]
samples = data[pos + 8:pos + 8 + struct.unpack_from("<I", data, pos + 4)[0]]
size = 20 * 60 * 44100 * 4
with open(dst, "wb") as out:
    out.write(b"RIFF" + struct.pack("<I", 36 + size) + b"WAVE" + b"fmt " + struct.pack("<I", 16)
              + fmt + b"data" + struct.pack("<I", size))
    left = size
    while left:
        out.write(samples[:left])
        left -= min(left, len(samples))
EOF
echo "   a.wav $(($(stat -c %s "$src") / 1048576)) MiB, long.wav $(($(stat -c %s "$long") / 1048576)) MiB"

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
# Segmented (the default for a lone stream), on a one-thread pool and plain: the same file.
mkdir -p "$work/check-pool1" "$work/check-plain"
SONNETRIX_VORBIS_THREADS=1 $cli -f ogg -q 4 --quiet -o "$work/check-pool1" "$src" &&
  SONNETRIX_VORBIS_SEGMENTS=0 $cli -f ogg -q 4 --quiet -o "$work/check-plain" "$src" ||
  die "sonnetrix-cli failed on $src"
cmp -s "$work/out/a.ogg" "$work/check-plain/a.ogg" &&
  cmp -s "$work/check-pool1/a.ogg" "$work/check-plain/a.ogg" ||
  die "the segmented, one-thread-pool and plain encodes of $src differ"
echo "   segmented, one-thread-pool and plain encodes: byte for byte the same"
size_theirs=$(stat -c %s "$work/out-oggenc/a.ogg")

# Each pair runs in turns (alternate, in common.sh) and compares medians: on a machine whose speed
# drifts over seconds, a block of runs of one command and then the other measures the drift.
echo "== 3 minutes: sonnetrix-cli vs oggenc (${runs} rounds in turns)"
alternate "$work/single.json" "$runs" "rm -f $work/out/a.ogg $work/out-oggenc/a.ogg" \
  sonnetrix "$ours" oggenc "$theirs"
mapfile -t wall < <(medians "$work/single.json")
wall_ratio=$(ratio "${wall[0]}" "${wall[1]}")
mapfile -t cpu < <(means "$work/single.json" cpu)
cpu_ratio=$(ratio "${cpu[0]}" "${cpu[1]}")

echo "== 20 minutes: sonnetrix-cli vs oggenc (${long_runs} rounds in turns)"
long_ours="$cli -f ogg -q 4 --quiet -o $work/out $long"
long_theirs="oggenc -Q -q 4 -o $work/out-oggenc/long.ogg $long"
alternate "$work/long.json" "$long_runs" "" sonnetrix "$long_ours" oggenc "$long_theirs"
mapfile -t long_wall < <(medians "$work/long.json")
long_ratio=$(ratio "${long_wall[0]}" "${long_wall[1]}")
mapfile -t long_cpu < <(means "$work/long.json" cpu)
long_cpu_ratio=$(ratio "${long_cpu[0]}" "${long_cpu[1]}")
duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$work/out/long.ogg") ||
  die "ffprobe cannot read $work/out/long.ogg"
python3 -c 'import sys; sys.exit(abs(float(sys.argv[1]) - 1200) > 0.05)' "$duration" ||
  die "long.ogg lasts $duration s instead of 1200 s"

echo "== Segmented on a one-thread pool vs one instance, 3 minutes (${runs} rounds in turns)"
alternate "$work/pool1.json" "$runs" "rm -f $work/out-pool1/a.ogg $work/out-one/a.ogg" \
  "pool of 1" "env SONNETRIX_VORBIS_THREADS=1 $cli -f ogg -q 4 --quiet -o $work/out-pool1 $src" \
  "one instance" "env SONNETRIX_VORBIS_SEGMENTS=0 $cli -f ogg -q 4 --quiet -o $work/out-one $src"
mapfile -t pool1 < <(medians "$work/pool1.json")
pool1_speed=$(ratio "${pool1[1]}" "${pool1[0]}")
mapfile -t pool1_cpu < <(means "$work/pool1.json" cpu)
pool1_cpu_speed=$(ratio "${pool1_cpu[1]}" "${pool1_cpu[0]}")

echo "== Peak memory (max RSS, median of ${memory_runs}; of ${long_memory_runs} on the 20-minute file)"
# shellcheck disable=SC2086 # the command lines are split into words on purpose
mem_ours=$(peak_mib $ours)
# shellcheck disable=SC2086
mem_theirs=$(peak_mib $theirs)
echo "   3 min:  sonnetrix-cli $mem_ours MiB, oggenc $mem_theirs MiB"
memory_runs=$long_memory_runs
# shellcheck disable=SC2086
mem_long_ours=$(peak_mib $long_ours)
# shellcheck disable=SC2086
mem_long_theirs=$(peak_mib $long_theirs)
echo "   20 min: sonnetrix-cli $mem_long_ours MiB, oggenc $mem_long_theirs MiB"

# Optional and load-independent: user-space instructions of both on the first 20 s, ours on one
# instance (segmenting off: with it on, a stream this short starts its second segment before it
# proves too short), counted by valgrind (callgrind). A guide to the cost of our layers.
instr_ratio="n/a (valgrind not installed)"
if command -v valgrind >/dev/null 2>&1; then
  echo "== Instruction counts on a 20 s excerpt (valgrind)"
  ffmpeg -v error -nostdin -i "$src" -t 20 -c:a pcm_s16le -fflags +bitexact -map_metadata -1 \
    "$work/excerpt.wav" || die "ffmpeg could not make the excerpt"
  count() {
    valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.out" "$@" 2>&1 >/dev/null |
      sed -n 's/.*Collected : \([0-9]*\).*/\1/p'
  }
  instr_ours=$(SONNETRIX_VORBIS_SEGMENTS=0 count "$cli" -f ogg -q 4 --quiet -o "$work/out" \
    "$work/excerpt.wav")
  instr_theirs=$(count oggenc -Q -q 4 -o "$work/out-oggenc/excerpt.ogg" "$work/excerpt.wav")
  [ -n "$instr_ours" ] && [ -n "$instr_theirs" ] || die "valgrind could not count instructions"
  instr_ratio=$(ratio "$instr_ours" "$instr_theirs")
  echo "   sonnetrix-cli: $instr_ours, oggenc: $instr_theirs"
fi

cores=$(nproc)
verdicts=$(python3 - "$wall_ratio" "$long_ratio" "$pool1_speed" "$mem_ours" "$mem_theirs" \
  "$mem_long_ours" "$mem_long_theirs" "$cores" <<'EOF'
import sys
wall, long_wall, pool1, mem, mem_o, mem_long, mem_long_o = map(float, sys.argv[1:8])
cores = int(sys.argv[8])
ok = lambda c: "ok" if c else "MISSED"
parallel = lambda r: ok(r <= 0.62) if cores >= 2 else "n/a(1-core)"
print(parallel(wall), parallel(long_wall), ok(pool1 >= 0.98),
      ok(mem <= mem_o + 8 and mem_long <= mem_long_o + 8))
EOF
)
read -r v_wall v_long v_pool1 v_mem <<<"$verdicts"

printf '\n== Summary (%s, quality 4, 44.1 kHz stereo, %s cores)\n' "$cli" "$cores"
printf '  3 min wall    %8.3f s / oggenc %8.3f s  ratio %s  (target <= 0.62 on 2 cores)  %s\n' \
  "${wall[0]}" "${wall[1]}" "$wall_ratio" "$v_wall"
printf '                (CPU time ratio %s: the extra work of the segments; steadier when busy)\n' \
  "$cpu_ratio"
printf '  20 min wall   %8.3f s / oggenc %8.3f s  ratio %s  (target <= 0.62 on 2 cores)  %s\n' \
  "${long_wall[0]}" "${long_wall[1]}" "$long_ratio" "$v_long"
printf '                (CPU time ratio %s)\n' "$long_cpu_ratio"
printf '  pool of 1     %8.3f s / one instance %8.3f s  speed %s  (target >= 0.98)  %s\n' \
  "${pool1[0]}" "${pool1[1]}" "$pool1_speed" "$v_pool1"
printf '                (CPU time speed %s)\n' "$pool1_cpu_speed"
printf '  peak memory   %s / oggenc %s MiB (3 min), %s / %s MiB (20 min)  (target <= oggenc + 8 MiB)  %s\n' \
  "$mem_ours" "$mem_theirs" "$mem_long_ours" "$mem_long_theirs" "$v_mem"
printf '  instructions  ratio %s on 20 s (one instance; the same measure without the load)\n' \
  "$instr_ratio"
printf '  file size     %8s B / oggenc %8s B (3 min; the same audio, the comments differ)\n' \
  "$size_ours" "$size_theirs"
printf '  load average at the end: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"

[[ "$v_wall $v_long $v_pool1 $v_mem" =~ MISSED ]] && exit 2
exit 0
