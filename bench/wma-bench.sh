#!/usr/bin/env bash
# WMA benchmark: sonnetrix-cli against ffmpeg's own WMA v2 encoder on the same WAV, at 96 kbit/s.
#   bench/wma-bench.sh [BUILD_DIR]      (default: the repository's build/)
# Prints the time ratio sonnetrix/ffmpeg on a 3-minute 44.1 kHz stereo file and the peak memory
# of both. Installs nothing.
# Exit status: 0 all targets met, 1 a tool or a measured command failed, 2 a target was missed.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:-$repo/build}" 2>/dev/null && pwd) || {
  echo "wma-bench: build folder '${1:-$repo/build}' not found; run ./scripts/setup first" >&2
  exit 1
}
cli=$build/bin/sonnetrix-cli
runs=${RUNS:-7}

die() {
  echo "wma-bench: $*" >&2
  exit 1
}

# tool, Debian package that provides it
for need in ffmpeg:ffmpeg ffprobe:ffmpeg hyperfine:hyperfine python3:python3 /usr/bin/time:time; do
  tool=${need%%:*}
  command -v "$tool" >/dev/null 2>&1 || die "'$tool' is missing (Debian package '${need##*:}')"
done
[ -x "$cli" ] || die "$cli not found; build first (./scripts/setup)"
[ -e "$build/bin/wmaudsdk.so" ] || die "$build/bin/wmaudsdk.so not found; build first"

work=$(mktemp -d "${TMPDIR:-/tmp}/sonnetrix-wma-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT TERM HUP # leave through the EXIT trap
mkdir -p "$work/out-sonnetrix" "$work/out-ffmpeg"

# Mean wall-clock times (seconds) of the commands in a hyperfine JSON export, one per line, in
# order; with "cpu", mean user + system time instead.
means() {
  python3 -c 'import json, sys
for r in json.load(open(sys.argv[1]))["results"]:
    print(r["user"] + r["system"] if sys.argv[2:] == ["cpu"] else r["mean"])' "$@"
}
ratio() { python3 -c 'import sys; print(f"{float(sys.argv[1]) / float(sys.argv[2]):.3f}")' "$1" "$2"; }
# Peak resident set of a command in MiB; the command must succeed.
peak_mib() {
  local log=$work/rss.txt
  /usr/bin/time -f %M -o "$log" "$@" >/dev/null || die "failed: $*"
  python3 -c 'import sys; print(f"{int(open(sys.argv[1]).read().split()[-1]) / 1024:.1f}")' "$log"
}

echo "== Generating test audio in $work"
# The same three minutes as the MP3 benchmark: tones, noise and modulation, different on each
# channel; canonical 44-byte header.
src=$work/a.wav
ffmpeg -v error -nostdin \
  -f lavfi -i "sine=f=220:d=180:r=44100" -f lavfi -i "sine=f=1375:d=180:r=44100" \
  -f lavfi -i "sine=f=5210:d=180:r=44100" -f lavfi -i "sine=f=331:d=180:r=44100" \
  -f lavfi -i "sine=f=2750:d=180:r=44100" \
  -f lavfi -i "anoisesrc=c=pink:a=0.3:d=180:r=44100" \
  -f lavfi -i "anoisesrc=c=white:a=0.3:d=180:r=44100:seed=7" \
  -filter_complex "[0][1][2][5]amix=inputs=4,tremolo=f=2:d=0.3[l];\
[3][4][6]amix=inputs=3,vibrato=f=4:d=0.2[r];[l][r]join=inputs=2:channel_layout=stereo" \
  -c:a pcm_s16le -fflags +bitexact -map_metadata -1 "$src" || die "ffmpeg could not make $src"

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
print(ok(wall <= 1.05), ok(mine <= theirs))
PY
)
read -r v_wall v_mem <<<"$verdicts"

printf '\n== Summary (%s)\n' "$cli"
printf '  wall time     %8.3f s / ffmpeg %8.3f s  ratio %s  (target <= 1.05)  %s\n' \
  "${wall[0]}" "${wall[1]}" "$wall_ratio" "$v_wall"
printf '                (CPU time ratio %s: a guide when the machine is busy)\n' "$cpu_ratio"
printf '  peak memory   %s MiB / ffmpeg %s MiB  (target <= ffmpeg)  %s\n' \
  "$mem_sonnetrix" "$mem_ffmpeg" "$v_mem"

[[ "$v_wall $v_mem" == "ok ok" ]] || exit 2
