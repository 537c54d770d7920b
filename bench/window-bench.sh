#!/usr/bin/env bash
# The desktop window converting a batch, driven as a person would on an X server (Xvfb): eight
# copies of the 3-minute programme given on the command line, a click on Convert, the wait for the
# completion dialog. Times it with "Files converted at once" on One per core (FilesAtOnce=0) and on
# 1, and times `sonnetrix-cli -j 2` on the same files, in the same sitting; for Ogg Vorbis at
# quality 4 and for WMA at 96 kbit/s.
#   bench/window-bench.sh [BUILD_DIR]      (default: the repository's build/)
# Installs nothing. Exit status: 0 all targets met, 1 a tool or a measured run failed, 2 a target
# was missed.
set -euo pipefail

# The window needs a display: the whole script runs again under its own Xvfb.
if [ -z "${WINDOW_BENCH_DISPLAY:-}" ]; then
  command -v xvfb-run >/dev/null 2>&1 || {
    echo "window-bench: 'xvfb-run' is missing (Debian package 'xvfb')" >&2
    exit 1
  }
  exec xvfb-run -a -s "-screen 0 1024x768x24 -noreset" env WINDOW_BENCH_DISPLAY=1 "$0" "$@"
fi

BENCH_BUILD=${1:-}
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
bench_setup window-bench vorbis.so
runs=${RUNS:-5}
copies=${COPIES:-8}
formats=${FORMATS:-ogg wma} # a sitting of one format: FORMATS=wma
xwindow=$build/bin/xwindow
[ -x "$build/bin/Sonnetrix" ] || die "$build/bin/Sonnetrix not found; build first"
[ -x "$xwindow" ] || die "$xwindow not found; build it (cmake --build build --target xwindow)"

# The application in a folder of its own, with its settings file beside it, and a private
# run-time folder: nothing of the user's is read or written.
app=$work/app
mkdir -p "$app" "$work/runtime"
chmod 700 "$work/runtime"
cp "$build/bin/Sonnetrix" "$build/bin/lame_enc.so" "$build/bin/wmaudsdk.so" "$build/bin/vorbis.so" \
  "$app/"
export XDG_RUNTIME_DIR=$work/runtime QT_QPA_PLATFORM=xcb
title="Korvane Sonnetrix"
pid=
trap 'kill "${pid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT

echo "== Generating test audio in $work"
make_programme "$work/a.wav"
files=()
for ((i = 1; i <= copies; i++)); do
  cp "$work/a.wav" "$work/f$i.wav"
  files+=("$work/f$i.wav")
done

# Polls a shell condition every 20 ms for up to $2 seconds.
wait_for() {
  local limit=$(($2 * 50))
  for ((n = 0; n < limit; n++)); do
    eval "$1" && return 0
    sleep 0.02
  done
  return 1
}

now() { date +%s.%N; }

# The settings file for a format and a FilesAtOnce value; outputs go to $work/out.
settings() {
  local format=$1 at_once=$2
  printf '[General]\r\nAd=0\r\nOutputFormat=%s\r\nCustomDir=1\r\nOutputDir=%s\r\n' \
    "$format" "$work/out" >"$app/Sonnetrix.ini"
  printf '[WMA]\r\nBitrate=3\r\n[OGG]\r\nQuality=4\r\n[More]\r\nFilesAtOnce=%s\r\n' \
    "$at_once" >>"$app/Sonnetrix.ini"
}

# Checks the batch's outputs: every copy converted, in the codec asked for, 180 s long.
check_outputs() {
  local extension=$1 codec=$2 f duration name
  for ((i = 1; i <= copies; i++)); do
    f=$work/out/f$i.$extension
    [ -s "$f" ] || die "$f was not written"
    name=$(ffprobe -v error -select_streams a:0 -show_entries stream=codec_name -of csv=p=0 "$f")
    [ "$name" = "$codec" ] || die "$f holds '$name', not $codec"
    duration=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$f")
    python3 -c 'import sys; sys.exit(abs(float(sys.argv[1]) - 180) > 0.2)' "$duration" ||
      die "$f lasts $duration s instead of 180 s"
  done
}

# One batch through the window: starts the application with the files, clicks Convert once the
# window is up, and prints the seconds from the click to the completion dialog.
window_run() {
  rm -rf "$work/out"
  mkdir -p "$work/out"
  "$app/Sonnetrix" "${files[@]}" >/dev/null 2>&1 &
  pid=$!
  wait_for '"$xwindow" find "$title"' 30 || die "the main window did not show"
  # Clicks Convert; a click that comes before the window takes input is clicked again, and the
  # time counts from the click that started the run.
  local start end attempt
  for ((attempt = 0; attempt < 20; attempt++)); do
    start=$(now)
    "$xwindow" click "$title" 184 32
    wait_for '"$xwindow" find Processing || "$xwindow" find Complete' 1 && break
  done
  ((attempt < 20)) || die "Convert did not start a run"
  # One waiting process, not one process every 20 ms: with both cores converting, spawning
  # pollers would take CPU time from the run being timed.
  "$xwindow" wait Complete 1800 || die "the run did not complete"
  end=$(now)
  # The completion dialog's close box, then the window's, until the application has ended.
  wait_for '"$xwindow" close Complete || "$xwindow" close "$title"; sleep 0.2; ! kill -0 "$pid" 2>/dev/null' 30 ||
    die "the application did not close"
  wait "$pid" || true
  pid=
  python3 -c 'import sys; print(f"{float(sys.argv[2]) - float(sys.argv[1]):.3f}")' "$start" "$end"
}

cli_run() {
  rm -rf "$work/out"
  mkdir -p "$work/out"
  local start end
  start=$(now)
  "$cli" "$@" --quiet -o "$work/out" "${files[@]}" || die "sonnetrix-cli failed"
  end=$(now)
  python3 -c 'import sys; print(f"{float(sys.argv[2]) - float(sys.argv[1]):.3f}")' "$start" "$end"
}

median() { python3 -c 'import statistics, sys; print(f"{statistics.median(map(float, sys.argv[1:])):.3f}")' "$@"; }

verdicts=()
report=()
# format name, OutputFormat value, extension, codec, the CLI's format options
for row in "ogg 3 ogg vorbis -f ogg -q 4" "wma 2 wma wmav2 -f wma -b 96"; do
  read -r name format extension codec cli_options <<<"$row"
  [[ " $formats " == *" $name "* ]] || continue
  echo "== $name: $copies copies of 3 minutes, $runs runs each, in turns (load: $(cut -d' ' -f1-3 /proc/loadavg))"
  at_once=() one=() cli_times=()
  # Each round runs the three in turns, starting one further along each time: on a machine whose
  # speed drifts over seconds, no command always gets the same moment of the round.
  order=(at_once one cli)
  for ((r = 1; r <= runs; r++)); do
    for ((k = 0; k < 3; k++)); do
      case ${order[$(((r - 1 + k) % 3))]} in
      at_once)
        settings "$format" 0
        t=$(window_run)
        check_outputs "$extension" "$codec"
        at_once+=("$t")
        ;;
      one)
        settings "$format" 1
        t=$(window_run)
        check_outputs "$extension" "$codec"
        one+=("$t")
        ;;
      cli)
        # shellcheck disable=SC2086 # the options are split into words on purpose
        t=$(cli_run $cli_options -j 2)
        check_outputs "$extension" "$codec"
        cli_times+=("$t")
        ;;
      esac
    done
    echo "   run $r: window one per core ${at_once[-1]} s, one at a time ${one[-1]} s, cli -j 2 ${cli_times[-1]} s"
  done
  m_at_once=$(median "${at_once[@]}")
  m_one=$(median "${one[@]}")
  m_cli=$(median "${cli_times[@]}")
  r_one=$(ratio "$m_at_once" "$m_one")
  r_cli=$(ratio "$m_at_once" "$m_cli")
  v=$(python3 -c 'import sys; a, b = map(float, sys.argv[1:3]); ok = lambda c: "ok" if c else "MISSED"
print(ok(a <= 0.55), ok(b <= 1.05))' "$r_one" "$r_cli")
  read -r v_one v_cli <<<"$v"
  verdicts+=("$v_one" "$v_cli")
  report+=("$(printf '| %s | %8.3f | %8.3f | %8.3f | %s %s | %s %s |' "$name" "$m_at_once" "$m_one" \
    "$m_cli" "$r_one" "$v_one" "$r_cli" "$v_cli")")
done

printf '\n== Summary (%s copies of 3 minutes, medians of %s runs, %s cores)\n' "$copies" "$runs" "$(nproc)"
echo "| format | window, one per core (s) | window, one at a time (s) | cli -j 2 (s) | one per core / one at a time (<= 0.55) | one per core / cli (<= 1.05) |"
echo "| --- | --- | --- | --- | --- | --- |"
printf '%s\n' "${report[@]}"
printf 'load average at the end: %s\n' "$(cut -d' ' -f1-3 /proc/loadavg)"
[[ "${verdicts[*]}" =~ MISSED ]] && exit 2
exit 0
