#!/usr/bin/env bash
# MP3 benchmark: sonnetrix-cli against the lame command on the same WAV files, at 128 kbit/s.
#   bench/mp3-bench.sh [BUILD_DIR]      (default: the repository's build/)
# Prints the time ratios sonnetrix/lame for one file and for a batch of eight, the peak memory of
# sonnetrix-cli on a 3-minute and a 100-minute file, and the speed of lame_enc.so's segmented
# encoding on a one-thread pool against its single-instance encoding. Installs nothing.
# Exit status: 0 all targets met, 1 a tool or a measured command failed, 2 a target was missed.
set -euo pipefail

BENCH_BUILD=${1:-}
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bench_setup mp3-bench lame_enc.so lame:lame
single_runs=${SINGLE_RUNS:-5}
batch_runs=${BATCH_RUNS:-3}
mkdir -p "$work/out-single" "$work/out-lame" "$work/out-batch" "$work/out-batch-lame" \
  "$work/out-mem" "$work/out-pool1" "$work/out-one"

echo "== Generating test audio in $work"
src=$work/a.wav
make_programme "$src" # the same three minutes in every benchmark

batch=()
for i in 1 2 3 4 5 6 7 8; do
  cp "$src" "$work/f$i.wav"
  batch+=("$work/f$i.wav")
done

# About 100 minutes (~1 GiB): a 44-byte header, then the samples of a.wav 34 times.
big=$work/big.wav
python3 - "$src" "$big" <<'EOF' || die "could not make $big"
import struct, sys
src, dst = sys.argv[1], sys.argv[2]
data = open(src, "rb").read()
pos = 12
while data[pos:pos + 4] != b"data":  # walk the chunks to the samples
    pos += 8 + struct.unpack_from("<I", data, pos + 4)[0]
fmt_at = data.index(b"fmt ")
fmt = data[fmt_at + 8:fmt_at + 24]
samples = data[pos + 8:pos + 8 + struct.unpack_from("<I", data, pos + 4)[0]]
copies = 34
size = len(samples) * copies
with open(dst, "wb") as out:
    out.write(b"RIFF" + struct.pack("<I", 36 + size) + b"WAVE" + b"fmt " + struct.pack("<I", 16)
              + fmt + b"data" + struct.pack("<I", size))
    for _ in range(copies):
        out.write(samples)
EOF
echo "   a.wav $(($(stat -c %s "$src") / 1048576)) MiB, big.wav $(($(stat -c %s "$big") / 1048576)) MiB"

echo "== Sanity check: one conversion, decoded back"
"$cli" -f mp3 -b 128 --quiet -o "$work/out-single" "$src" || die "sonnetrix-cli failed on $src"
duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$work/out-single/a.mp3") ||
  die "ffprobe cannot read $work/out-single/a.mp3"
python3 -c 'import sys; sys.exit(abs(float(sys.argv[1]) - 180) > 1)' "$duration" ||
  die "a.mp3 lasts $duration s instead of 180 s"

echo "== Single file: sonnetrix-cli vs lame (${single_runs} runs)"
hyperfine --warmup 1 --runs "$single_runs" --export-json "$work/single.json" \
  --prepare "rm -f $work/out-single/*.mp3 $work/out-lame/*.mp3" \
  -n sonnetrix "$cli -f mp3 -b 128 --quiet -o $work/out-single $src" \
  -n lame "lame --quiet -b 128 $src $work/out-lame/a.lame.mp3"
mapfile -t single < <(means "$work/single.json")
single_ratio=$(ratio "${single[0]}" "${single[1]}")
mapfile -t single_cpu < <(means "$work/single.json" cpu)
single_cpu_ratio=$(ratio "${single_cpu[0]}" "${single_cpu[1]}")

echo "== Batch of 8: sonnetrix-cli -j 2 vs sequential lame (${batch_runs} runs)"
cat >"$work/lame-batch.sh" <<EOF
for f in ${batch[*]}; do lame --quiet -b 128 "\$f" "$work/out-batch-lame/\$(basename "\$f" .wav).mp3"; done
EOF
hyperfine --warmup 1 --runs "$batch_runs" --export-json "$work/batch.json" \
  --prepare "rm -f $work/out-batch/*.mp3 $work/out-batch-lame/*.mp3" \
  -n "sonnetrix -j 2" "$cli -f mp3 -j 2 -b 128 --quiet -o $work/out-batch ${batch[*]}" \
  -n "lame x8" "bash $work/lame-batch.sh"
mapfile -t batchm < <(means "$work/batch.json")
batch_ratio=$(ratio "${batchm[0]}" "${batchm[1]}")

echo "== Segmented on a one-thread pool vs one lame instance (${single_runs} runs)"
# SONNETRIX_LAME_THREADS and SONNETRIX_LAME_SEGMENTS are lame_enc.so's switches for tests and
# benchmarks: the pool's size, and "0" for the single-instance encode.
hyperfine --warmup 1 --runs "$single_runs" --export-json "$work/pool1.json" \
  --prepare "rm -f $work/out-pool1/*.mp3 $work/out-one/*.mp3" \
  -n "pool of 1" "env SONNETRIX_LAME_THREADS=1 $cli -f mp3 -b 128 --quiet -o $work/out-pool1 $src" \
  -n "one instance" "env SONNETRIX_LAME_SEGMENTS=0 $cli -f mp3 -b 128 --quiet -o $work/out-one $src"
mapfile -t pool1 < <(means "$work/pool1.json")
pool1_speed=$(ratio "${pool1[1]}" "${pool1[0]}")
mapfile -t pool1_cpu < <(means "$work/pool1.json" cpu)
pool1_cpu_speed=$(ratio "${pool1_cpu[1]}" "${pool1_cpu[0]}")

echo "== Peak memory (max RSS)"
mem_small=$(peak_mib "$cli" -f mp3 -b 128 --quiet -o "$work/out-mem" "$src")
echo "   sonnetrix-cli, 3 min:   $mem_small MiB"
mem_big=$(peak_mib "$cli" -f mp3 -b 128 --quiet -o "$work/out-mem" "$big")
echo "   sonnetrix-cli, 100 min: $mem_big MiB"
mem_lame=$(peak_mib lame --quiet -b 128 "$src" "$work/out-mem/a.lame.mp3")
echo "   lame, 3 min:            $mem_lame MiB"

# Verdicts; "same for both sizes" means within 2 MiB, i.e. memory does not grow with the file.
verdicts=$(python3 - "$single_ratio" "$batch_ratio" "$mem_small" "$mem_big" "$mem_lame" \
  "$pool1_speed" <<'EOF'
import sys
single, batch, small, big, lame, pool1 = map(float, sys.argv[1:])
ok = lambda c: "ok" if c else "MISSED"
print(ok(single <= 0.60), ok(batch <= 0.50), ok(big <= lame + 8 and abs(big - small) <= 2),
      ok(pool1 >= 0.98))
EOF
)
read -r v_single v_batch v_mem v_pool1 <<<"$verdicts"

printf '\n== Summary (%s)\n' "$cli"
printf '  single file   %8.3f s / lame %8.3f s  ratio %s  (target <= 0.60)  %s\n' \
  "${single[0]}" "${single[1]}" "$single_ratio" "$v_single"
printf '                (CPU time ratio %s: a guide when the machine is busy)\n' "$single_cpu_ratio"
printf '  batch of 8    %8.3f s / lame %8.3f s  ratio %s  (target <= 0.50)  %s\n' \
  "${batchm[0]}" "${batchm[1]}" "$batch_ratio" "$v_batch"
printf '  peak memory   %s MiB (3 min), %s MiB (100 min); lame %s MiB  (target <= lame + 8 MiB, same for both)  %s\n' \
  "$mem_small" "$mem_big" "$mem_lame" "$v_mem"
printf '  pool of 1     %8.3f s / one instance %8.3f s  speed %s  (target >= 0.98)  %s\n' \
  "${pool1[0]}" "${pool1[1]}" "$pool1_speed" "$v_pool1"
printf '                (CPU time speed %s)\n' "$pool1_cpu_speed"
printf '  load average at the end: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"

[[ "$v_single $v_batch $v_mem $v_pool1" == "ok ok ok ok" ]] || exit 2
