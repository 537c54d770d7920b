#!/usr/bin/env bash
# Second input path benchmark: the 3-minute programme as 24-bit WAV and as 24-bit FLAC.
#   bench/input-bench.sh [BUILD_DIR]      (default: the repository's build/)
# Times sonnetrix-cli -f mp3 -b 128 against lame -b 128 on the 24-bit WAV (lame reads it itself),
# and sonnetrix-cli -f ogg -q 4 against oggenc -q 4 on the FLAC (oggenc decodes it itself), in one
# run. Each pair runs in turns and the ratio is of the median wall times. Installs nothing.
# Exit status: 0 all targets met, 1 a tool or a measured command failed, 2 a target was missed.
set -euo pipefail

BENCH_BUILD=${1:-}
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bench_setup input-bench lame_enc.so lame:lame oggenc:vorbis-tools sox:sox
[ -e "$build/bin/vorbis.so" ] || die "$build/bin/vorbis.so not found; build first"
runs=${SINGLE_RUNS:-9}
mkdir -p "$work/out-mp3" "$work/out-lame" "$work/out-ogg" "$work/out-oggenc"

echo "== Generating test audio in $work"
make_programme "$work/a16.wav" # the same three minutes in every benchmark
wav=$work/a.wav
flac=$work/a.flac
# Plain PCM (not extensible) 24-bit, which every reader takes; the FLAC holds the same samples.
sox -q "$work/a16.wav" -t wavpcm -b 24 "$wav" || die "sox could not make $wav"
sox -q "$wav" "$flac" || die "sox could not make $flac"
echo "   a.wav $(($(stat -c %s "$wav") / 1048576)) MiB, a.flac $(($(stat -c %s "$flac") / 1048576)) MiB"

echo "== Sanity check: one conversion each, decoded back"
for job in "mp3 -b 128 $wav out-mp3/a.mp3" "ogg -q 4 $flac out-ogg/a.ogg"; do
  read -r format option value input output <<<"$job"
  "$cli" -f "$format" "$option" "$value" --quiet -o "$work/${output%/*}" "$input" ||
    die "sonnetrix-cli failed on $input"
  duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$work/$output") ||
    die "ffprobe cannot read $work/$output"
  python3 -c 'import sys; sys.exit(abs(float(sys.argv[1]) - 180) > 1)' "$duration" ||
    die "$output lasts $duration s instead of 180 s"
done

# Times one pair in turns; sets the wall ratio (medians) and the CPU time ratio (means).
#   compare TITLE JSON PREPARE NAME_A CMD_A NAME_B CMD_B
wall_ratio= cpu_ratio= times=()
compare() {
  echo "== $1 (${runs} runs each, in turns)"
  alternate "$2" "$runs" "$3" "$4" "$5" "$6" "$7"
  mapfile -t times < <(medians "$2")
  wall_ratio=$(ratio "${times[0]}" "${times[1]}")
  local cpu
  mapfile -t cpu < <(means "$2" cpu)
  cpu_ratio=$(ratio "${cpu[0]}" "${cpu[1]}")
}

compare "24-bit WAV to MP3: sonnetrix-cli vs lame" "$work/mp3.json" \
  "rm -f $work/out-mp3/*.mp3 $work/out-lame/*.mp3" \
  sonnetrix "$cli -f mp3 -b 128 --quiet -o $work/out-mp3 $wav" \
  lame "lame --quiet -b 128 $wav $work/out-lame/a.mp3"
mp3=("${times[@]}") mp3_ratio=$wall_ratio mp3_cpu_ratio=$cpu_ratio

compare "FLAC to Ogg Vorbis: sonnetrix-cli vs oggenc" "$work/ogg.json" \
  "rm -f $work/out-ogg/*.ogg $work/out-oggenc/*.ogg" \
  sonnetrix "$cli -f ogg -q 4 --quiet -o $work/out-ogg $flac" \
  oggenc "oggenc -Q -q 4 -o $work/out-oggenc/a.ogg $flac"
ogg=("${times[@]}") ogg_ratio=$wall_ratio ogg_cpu_ratio=$cpu_ratio

verdicts=$(python3 - "$mp3_ratio" "$ogg_ratio" <<'PY'
import sys
mp3, ogg = map(float, sys.argv[1:])
ok = lambda c: "ok" if c else "MISSED"
print(ok(mp3 <= 0.60), ok(ogg <= 1.05))
PY
)
read -r v_mp3 v_ogg <<<"$verdicts"

printf '\n== Summary (%s; medians of %s runs in turns)\n' "$cli" "$runs"
printf '  24-bit WAV to MP3   %8.3f s / lame   %8.3f s  ratio %s  (target <= 0.60)  %s\n' \
  "${mp3[0]}" "${mp3[1]}" "$mp3_ratio" "$v_mp3"
printf '                      (CPU time ratio %s)\n' "$mp3_cpu_ratio"
printf '  FLAC to Ogg Vorbis  %8.3f s / oggenc %8.3f s  ratio %s  (target <= 1.05)  %s\n' \
  "${ogg[0]}" "${ogg[1]}" "$ogg_ratio" "$v_ogg"
printf '                      (CPU time ratio %s)\n' "$ogg_cpu_ratio"
printf '  load average at the end: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"

[[ "$v_mp3 $v_ogg" == "ok ok" ]] || exit 2
