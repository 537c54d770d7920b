#!/usr/bin/env bash
# ReplayGain benchmark: what measuring loudness in the conversion pass costs.
#   bench/replaygain-bench.sh [BUILD_DIR]      (default: the repository's build/)
# On the 3-minute programme, in one run: sonnetrix-cli -f mp3 -b 128 --replaygain track against the
# same without ReplayGain, and against lame -b 128 followed by loudgain (a separate scanner that
# reads the MP3 again). Checks first that the gain written matches loudgain's within 0.2 dB.
# Exit status: 0 all targets met, 1 a tool or a measured command failed, 2 a target was missed.
# RUNS (default 7) sets the runs per command; SECONDS_OF_AUDIO shortens the programme for a quick
# check of the script itself.
set -euo pipefail

BENCH_BUILD=${1:-}
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bench_setup replaygain-bench lame_enc.so lame:lame loudgain:loudgain
runs=${RUNS:-7}
mkdir -p "$work/rg" "$work/plain" "$work/lame"

echo "== Generating test audio in $work"
src=$work/a.wav
if [ -n "${SECONDS_OF_AUDIO:-}" ]; then
  make_programme "$work/full.wav"
  ffmpeg -v error -nostdin -i "$work/full.wav" -t "$SECONDS_OF_AUDIO" -c:a pcm_s16le \
    -fflags +bitexact -map_metadata -1 "$src" || die "ffmpeg could not shorten the programme"
else
  make_programme "$src"
fi

# The gain is measured on the source, so loudgain measures the source too (a lossless copy it can
# tag): the MP3's own loudness differs by what the encoder's low-pass takes away.
echo "== Sanity check: the gain written against loudgain's on the source"
"$cli" -f mp3 -b 128 --quiet --replaygain track -o "$work/rg" "$src" || die "sonnetrix-cli failed"
ours=$(ffprobe -v error -show_entries format_tags=REPLAYGAIN_TRACK_GAIN -of csv=p=0 \
  "$work/rg/a.mp3" | awk '{print $1}')
[ -n "$ours" ] || die "no REPLAYGAIN_TRACK_GAIN in $work/rg/a.mp3"
ffmpeg -v error -nostdin -i "$src" -map_metadata -1 "$work/check.flac"
loudgain -q -s i "$work/check.flac" >/dev/null 2>&1 || die "loudgain failed on $work/check.flac"
theirs=$(ffprobe -v error -show_entries format_tags=REPLAYGAIN_TRACK_GAIN -of csv=p=0 \
  "$work/check.flac" | awk '{print $1}')
echo "   sonnetrix ${ours} dB, loudgain ${theirs:-?} dB"
python3 -c 'import sys; sys.exit(abs(float(sys.argv[1]) - float(sys.argv[2])) > 0.2)' \
  "$ours" "${theirs:-999}" || die "the gain written differs from loudgain's"

echo "== sonnetrix-cli with and without --replaygain track, lame + loudgain (${runs} runs)"
printf 'lame --quiet -b 128 "%s" "%s" && loudgain -q -s e "%s" >/dev/null\n' \
  "$src" "$work/lame/a.mp3" "$work/lame/a.mp3" >"$work/lame-loudgain.sh"
hyperfine --warmup 1 --runs "$runs" --export-json "$work/rg.json" \
  --prepare "rm -f $work/rg/*.mp3 $work/plain/*.mp3 $work/lame/*.mp3" \
  -n "replaygain" "$cli -f mp3 -b 128 --quiet --replaygain track -o $work/rg $src" \
  -n "plain" "$cli -f mp3 -b 128 --quiet -o $work/plain $src" \
  -n "lame + loudgain" "bash $work/lame-loudgain.sh"
mapfile -t m < <(means "$work/rg.json")
mapfile -t mcpu < <(means "$work/rg.json" cpu)
cost=$(python3 -c 'import sys; print(f"{(float(sys.argv[1]) / float(sys.argv[2]) - 1) * 100:.1f}")' \
  "${m[0]}" "${m[1]}")
whole=$(ratio "${m[0]}" "${m[2]}")
v_cost=$(python3 -c 'import sys; print("ok" if float(sys.argv[1]) <= 3 else "MISSED")' "$cost")
v_whole=$(python3 -c 'import sys; print("ok" if float(sys.argv[1]) <= 0.5 else "MISSED")' "$whole")

printf '\n== Summary (%s)\n' "$cli"
printf '  replaygain    %8.3f s / plain %8.3f s  cost %s %%  (target <= 3 %%)  %s\n' \
  "${m[0]}" "${m[1]}" "$cost" "$v_cost"
printf '                (CPU time: %.3f s / %.3f s, cost %s %%: a guide when the machine is busy)\n' \
  "${mcpu[0]}" "${mcpu[1]}" \
  "$(python3 -c 'import sys; print(f"{(float(sys.argv[1]) / float(sys.argv[2]) - 1) * 100:.1f}")' \
    "${mcpu[0]}" "${mcpu[1]}")"
printf '  whole         %8.3f s / lame + loudgain %8.3f s  ratio %s  (target <= 0.50)  %s\n' \
  "${m[0]}" "${m[2]}" "$whole" "$v_whole"
printf '                (CPU time ratio %s)\n' "$(ratio "${mcpu[0]}" "${mcpu[2]}")"
printf '  load average at the end: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"

[[ "$v_cost $v_whole" == "ok ok" ]] || exit 2
