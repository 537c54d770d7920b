#!/usr/bin/env bash
# Regenerates src/cli/hot-functions.txt: the functions of sonnetrix-cli that a conversion runs.
#   bench/cli-hot-functions.sh [BUILD_DIR]      (default: the repository's build/)
# The CLI is linked with these functions first in its code (src/cli/CMakeLists.txt), so the pages a
# run maps in hold code it runs: the kernel maps file pages around each fault, and with the
# statically linked C++ runtime scattered through the file nearly all of it would become resident.
# A stale list costs only memory, never correctness; rerun this after larger changes to the CLI or
# the engine. Needs valgrind and ffmpeg; installs nothing.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
cli=$build/bin/sonnetrix-cli
out=$root/src/cli/hot-functions.txt
for tool in valgrind ffmpeg nm python3; do
  command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 1; }
done
[ -x "$cli" ] || { echo "no $cli: build first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/out"
ffmpeg -v error -nostdin -f lavfi -i "sine=f=440:d=3:r=44100" -ac 2 -c:a pcm_s16le "$work/a.wav"
ffmpeg -v error -nostdin -f lavfi -i "sine=f=440:d=2:r=22050" -c:a pcm_u8 "$work/b.wav"
printf '[Settings]\nFormat=2\n' >"$work/Sonnetrix.ini"

# One profile per kind of run; callgrind names every function executed in any thread.
n=0
profile() {
  n=$((n + 1))
  valgrind --tool=callgrind --demangle=no --callgrind-out-file="$work/cg.$n" \
    "$cli" "$@" >/dev/null 2>&1 || true
}
profile -f mp3 --quiet -o "$work/out" "$work/a.wav"
profile -f mp3 -b 320 --crc -o "$work/out" "$work/a.wav" "$work/b.wav"
profile -f wma --quiet -o "$work/out" "$work/a.wav" "$work/b.wav"
profile -f ogg -q 4 --quiet -o "$work/out" "$work/a.wav"
profile -f ogg -j 2 -o "$work/out" "$work/a.wav" "$work/b.wav"
profile --settings "$work/Sonnetrix.ini" --quiet -o "$work/out" "$work/a.wav"

nm --defined-only "$cli" >"$work/symbols"
python3 - "$work" "$n" "$out" <<'EOF'
import re, sys
work, runs, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
ran = set()
for i in range(1, runs + 1):
    for line in open(f"{work}/cg.{i}", errors="replace"):
        m = re.match(r"c?fn=\(\d+\) (\S+)", line)
        if m:
            ran.add(m.group(1))
code = set()
for line in open(f"{work}/symbols"):
    parts = line.split()
    if len(parts) == 3 and parts[1] in "tTwW":
        code.add(parts[2])
hot = sorted(ran & code)
with open(out, "w") as f:
    f.write("".join(name + "\n" for name in hot))
print(f"{len(hot)} functions written to {out}")
EOF
