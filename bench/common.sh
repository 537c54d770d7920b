# Shared by the benchmark scripts (sourced, not run). bench_setup NAME LIBRARY TOOL:PACKAGE...
# checks the build and the tools, and sets repo, build, cli, work (a temporary folder removed on
# exit) and die; the helpers below time, compare and make the programme material.

bench_setup() {
  bench_name=$1 library=$2
  shift 2
  repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  build=$(cd "${BENCH_BUILD:-$repo/build}" 2>/dev/null && pwd) || {
    echo "$bench_name: build folder '${BENCH_BUILD:-$repo/build}' not found; run ./scripts/setup first" >&2
    exit 1
  }
  cli=$build/bin/sonnetrix-cli
  local need tool
  for need in ffmpeg:ffmpeg ffprobe:ffmpeg hyperfine:hyperfine python3:python3 /usr/bin/time:time \
    "$@"; do
    tool=${need%%:*}
    command -v "$tool" >/dev/null 2>&1 || die "'$tool' is missing (Debian package '${need##*:}')"
  done
  [ -x "$cli" ] || die "$cli not found; build first (./scripts/setup)"
  [ -e "$build/bin/$library" ] || die "$build/bin/$library not found; build first"
  work=$(mktemp -d "${TMPDIR:-/tmp}/sonnetrix-$bench_name.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  trap 'exit 130' INT TERM HUP # leave through the EXIT trap, so the large files go too
}

die() {
  echo "$bench_name: $*" >&2
  exit 1
}

# Mean wall-clock times (seconds) of the commands in a hyperfine JSON export, one per line, in
# order; with "cpu", mean user + system time instead.
means() {
  python3 -c 'import json, sys
for r in json.load(open(sys.argv[1]))["results"]:
    print(r["user"] + r["system"] if sys.argv[2:] == ["cpu"] else r["mean"])' "$@"
}
# Times two commands in turns, RUNS rounds, the order swapped every round, after one warm-up
# each, and writes their figures to JSON (as hyperfine's export: results[].mean, .user, .system,
# plus .median). On a machine whose speed drifts over seconds, blocks of runs of one command and
# then the other measure the drift; turns measure the commands.
#   alternate JSON RUNS PREPARE NAME_A CMD_A NAME_B CMD_B
alternate() {
  python3 - "$@" <<'PY' || die "a timed command failed"
import json, os, resource, statistics, subprocess, sys, time
out, runs, prepare, name_a, cmd_a, name_b, cmd_b = sys.argv[1:8]
commands = [(name_a, cmd_a), (name_b, cmd_b)]
figures = {name: {"wall": [], "user": [], "system": []} for name, _ in commands}
def run(command):
    if prepare:
        subprocess.run(prepare, shell=True, check=True)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    subprocess.run(command, shell=True, check=True, stdout=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, after.ru_utime - before.ru_utime, after.ru_stime - before.ru_stime
for _, command in commands:
    run(command)  # warm-up
for round in range(int(runs)):
    for name, command in (commands if round % 2 == 0 else commands[::-1]):
        wall, user, system = run(command)
        for key, value in (("wall", wall), ("user", user), ("system", system)):
            figures[name][key].append(value)
results = []
for name, _ in commands:
    f = figures[name]
    results.append({"command": name, "mean": statistics.mean(f["wall"]),
                    "median": statistics.median(f["wall"]), "user": statistics.mean(f["user"]),
                    "system": statistics.mean(f["system"]), "times": f["wall"]})
    print(f"   {name:10s} median {results[-1]['median']:.3f} s, mean {results[-1]['mean']:.3f} s, "
          f"range {min(f['wall']):.3f}-{max(f['wall']):.3f} s")
json.dump({"results": results}, open(out, "w"))
PY
}
# The median wall times of a JSON written by `alternate`, in command order.
medians() {
  python3 -c 'import json, sys
for r in json.load(open(sys.argv[1]))["results"]:
    print(r["median"])' "$1"
}
ratio() { python3 -c 'import sys; print(f"{float(sys.argv[1]) / float(sys.argv[2]):.3f}")' "$1" "$2"; }
# Peak resident set of a command in MiB; the command must succeed.
peak_mib() {
  local log=$work/rss.txt
  /usr/bin/time -f %M -o "$log" "$@" >/dev/null || die "failed: $*"
  python3 -c 'import sys; print(f"{int(open(sys.argv[1]).read().split()[-1]) / 1024:.1f}")' "$log"
}

# Three minutes of 44.1 kHz stereo 16-bit at PATH: tones, noise and modulation, different on
# each channel, so the psychoacoustic models and the bit reservoir have real work. -fflags
# +bitexact and no metadata give the canonical 44-byte header; both noises are seeded, so every
# sitting times the same samples.
make_programme() {
  ffmpeg -v error -nostdin \
    -f lavfi -i "sine=f=220:d=180:r=44100" -f lavfi -i "sine=f=1375:d=180:r=44100" \
    -f lavfi -i "sine=f=5210:d=180:r=44100" -f lavfi -i "sine=f=331:d=180:r=44100" \
    -f lavfi -i "sine=f=2750:d=180:r=44100" \
    -f lavfi -i "anoisesrc=c=pink:a=0.3:d=180:r=44100:seed=3" \
    -f lavfi -i "anoisesrc=c=white:a=0.3:d=180:r=44100:seed=7" \
    -filter_complex "[0][1][2][5]amix=inputs=4,tremolo=f=2:d=0.3[l];\
[3][4][6]amix=inputs=3,vibrato=f=4:d=0.2[r];[l][r]join=inputs=2:channel_layout=stereo" \
    -c:a pcm_s16le -fflags +bitexact -map_metadata -1 "$1" || die "ffmpeg could not make $1"
}
