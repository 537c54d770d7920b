#!/usr/bin/env bash
# slurm-array.sh SONNETRIX-CLI SBATCH-SCRIPT
# A one-node Slurm of its own (munged, slurmctld, slurmd; key, configuration, sockets, state, logs
# and pid files in one temporary folder) runs the job-array script of the README over 40 short WAV
# files in 4 shards. Every file must come out converted exactly once, with its own sound, and the
# tasks' reports together must name each source once. With three outputs then lost (one leaving a
# partial file), a second submission of the same array converts exactly those. Needs root (slurmd
# starts jobs as their user) and the packages slurm-wlm and munge; without them it reports itself
# skipped (77).
#
# Everything started here runs in a PID namespace of its own when unshare allows it, so that even a
# killed test leaves no daemon behind; the EXIT trap cancels the jobs and stops the daemons in
# order, and a sweep ends any process still carrying this run's marker.
set -euo pipefail
export PATH=$PATH:/usr/sbin:/sbin

skip() {
  echo "SKIP: $*"
  exit 77
}
(($(id -u) == 0)) || skip "needs root"
for tool in munged mungekey slurmctld slurmd sbatch squeue sinfo scontrol scancel sox ffmpeg ffprobe ss; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (packages slurm-wlm, munge, sox, ffmpeg)"
done

cli=$(realpath "$1")
script=$(realpath "$2")

if [ -z "${SONNETRIX_SLURM_NS:-}" ] && unshare --pid --fork --mount-proc --kill-child=SIGTERM true 2>/dev/null; then
  SONNETRIX_SLURM_NS=1 exec unshare --pid --fork --mount-proc --kill-child=SIGTERM bash "$0" "$@"
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/slurm-array.XXXXXX")
# munged wants every folder above its socket searchable by all, and none writable by others.
chmod 711 "$tmp"
cd "$tmp"
conf=$tmp/slurm.conf
marker=SONNETRIX_SLURM_TEST=$tmp
pids=()

# Runs a Slurm command against this run's cluster; the marker lets the sweep find what it started.
slurm() { env "$marker" SLURM_CONF="$conf" "$@"; }

cleanup() {
  local status=$?
  set +e
  if [ -f "$conf" ] && ((${#pids[@]} > 1)); then
    slurm scancel --quiet --user=root 2>/dev/null
    for _ in $(seq 50); do
      [ -z "$(slurm squeue -h -o %i 2>/dev/null)" ] && break
      sleep 0.2
    done
  fi
  # Daemons in the reverse order of their start: slurmd, slurmctld, munged.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[i]}" 2>/dev/null
    for _ in $(seq 50); do
      kill -0 "${pids[i]}" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "${pids[i]}" 2>/dev/null
    wait "${pids[i]}" 2>/dev/null
  done
  # Job steps and their children (slurmstepd detaches from slurmd) carry the marker.
  local p
  for p in /proc/[0-9]*; do
    p=${p#/proc/}
    ((p == $$)) && continue
    if tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qxF "$marker"; then
      echo "cleanup: ending leftover process $p ($(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null))"
      kill -KILL "$p" 2>/dev/null
    fi
  done
  if ((status != 0)); then
    for log in "$tmp"/*.log "$tmp"/work/*.log; do
      [ -s "$log" ] && { echo "== $log"; tail -n 40 "$log"; }
    done
  fi
  rm -rf "$tmp"
  exit $status
}
trap cleanup EXIT
trap 'exit 143' TERM INT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Waits up to $1 seconds for the command that follows to succeed.
wait_for() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 0.2
  done
}

free_port() {
  local port
  while :; do
    port=$((20000 + RANDOM % 40000))
    if [ -z "$(ss -Htan "( sport = :$port )")" ] && [[ " ${ports[*]:-} " != *" $port "* ]]; then
      echo "$port"
      return
    fi
  done
}

# --- munged, with its own key and socket.
mkdir -m 711 "$tmp/munge"
mungekey --create --keyfile="$tmp/munge/munge.key"
# Daemons run in the foreground, children of this shell: $! is the daemon itself, to stop and wait
# for. Their standard error repeats their log files, apart from what fails before those open.
env "$marker" munged --foreground --socket="$tmp/munge/munge.sock" \
  --key-file="$tmp/munge/munge.key" --pid-file="$tmp/munge/munged.pid" \
  --log-file="$tmp/munged.log" --seed-file="$tmp/munge/munged.seed" 2>"$tmp/munged-stderr.log" &
pids+=($!)
wait_for 10 test -S "$tmp/munge/munge.sock" || fail "munged did not start"

# --- slurmctld and slurmd with a private configuration.
host=$(hostname -s)
cpus=$(nproc)
ports=()
ports+=("$(free_port)")
ports+=("$(free_port)")
mkdir -p "$tmp/state" "$tmp/spool" "$tmp/work"
: >"$tmp/plugstack.conf"
cat >"$conf" <<EOF
ClusterName=sonnetrix-test
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=${ports[0]}
SlurmdPort=${ports[1]}
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$tmp/munge/munge.sock
CredType=cred/munge
MpiDefault=none
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SwitchType=switch/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
PlugStackConfig=$tmp/plugstack.conf
MailProg=/bin/true
ReturnToService=2
MinJobAge=600
StateSaveLocation=$tmp/state
SlurmdSpoolDir=$tmp/spool
SlurmctldPidFile=$tmp/slurmctld.pid
SlurmdPidFile=$tmp/slurmd.pid
SlurmctldLogFile=$tmp/slurmctld.log
SlurmdLogFile=$tmp/slurmd.log
SlurmctldDebug=info
SlurmdDebug=info
NodeName=$host NodeAddr=127.0.0.1 CPUs=$cpus State=UNKNOWN
PartitionName=test Nodes=$host Default=YES MaxTime=INFINITE State=UP
EOF
env "$marker" SLURM_CONF="$conf" slurmctld -D -c -i 2>"$tmp/slurmctld-stderr.log" &
pids+=($!)
env "$marker" SLURM_CONF="$conf" slurmd -D -N "$host" 2>"$tmp/slurmd-stderr.log" &
pids+=($!)
node_idle() { [ "$(slurm sinfo -h -n "$host" -o %T 2>/dev/null)" = idle ]; }
wait_for 60 node_idle || fail "the node did not become idle: $(slurm sinfo -h -N -o '%N %T %E' 2>&1)"

echo "$SECONDS s: the node is idle"
# --- 40 sources of 0.2 s in four folders, named with a space, each its own tone.
src=$tmp/src out=$tmp/out
declare -A tone
for i in $(seq 0 39); do
  dir=$src/part$((i % 4))
  mkdir -p "$dir"
  file="$dir/track $i.wav"
  tone[$file]=$((300 + 25 * i))
  sox -n -r 44100 -c 2 -b 16 "$file" synth 0.2 sine "${tone[$file]}" vol 0.25
done

# Submits the array as documented, from the folder where its reports and logs land, and waits
# until every task has ended; each must have completed with exit code 0.
run_array() {
  local job states
  job=$(cd "$tmp/work" && slurm env SONNETRIX_CLI="$cli" sbatch --parsable --cpus-per-task=1 \
    "$script" "$src" "$out")
  job=${job%%;*}
  all_ended() {
    states=$(slurm scontrol -o show job "$job" 2>/dev/null |
      sed -nE 's/.*JobState=([A-Z_]+).*ExitCode=([0-9:]+).*/\1 \2/p')
    [ -n "$states" ] && ! grep -qE '^(PENDING|RUNNING|CONFIGURING|COMPLETING|SUSPENDED)' <<<"$states"
  }
  wait_for 90 all_ended || fail "job array $job did not end: $states"
  [ "$(grep -c '^COMPLETED 0:0$' <<<"$states")" = 4 ] || fail "job array $job: $states"
}

# Fields of the report lines; names here hold no quote or backslash.
field() { sed -nE "s/.*\"$1\":\"?([^\",]*)\"?[,}].*/\1/p" "$2"; }

run_array
echo "$SECONDS s: the array ran"
reports=("$tmp"/work/report-{0,1,2,3}.jsonl)
for r in "${reports[@]}"; do [ -f "$r" ] || fail "missing $r"; done
cat "${reports[@]}" >"$tmp/all.jsonl"

[ "$(wc -l <"$tmp/all.jsonl")" = 40 ] || fail "the reports hold $(wc -l <"$tmp/all.jsonl") lines"
printf '%s\n' "${!tone[@]}" | sort >"$tmp/expected"
field source "$tmp/all.jsonl" | sort >"$tmp/reported"
diff "$tmp/expected" "$tmp/reported" || fail "the reports do not name every source exactly once"
[ "$(field status "$tmp/all.jsonl" | sort -u)" = converted ] || fail "not every file converted"
# Nothing else in the output: no temporary file left, no second copy under a numbered name.
[ "$(find "$out" -type f | wc -l)" = 40 ] || fail "$(find "$out" -type f | wc -l) files in the output"

# Every output named exists, decodes as 0.2 s of stereo 44.1 kHz MP3 with its source's tone, and
# has the size reported.
while IFS= read -r line; do
  source=$(field source - <<<"$line")
  output=$(field output - <<<"$line")
  [ -f "$output" ] || fail "$output, reported for $source, does not exist"
  [[ $output == "$out"/part?/*.mp3 ]] || fail "$output is not under $out/<folder>/"
  [ "$(field output_bytes - <<<"$line")" = "$(stat -c %s "$output")" ] ||
    fail "$output: reported size differs"
  # One decode gives the stream, the length (mono samples) and the tone's frequency from the rising
  # crossings (the hysteresis keeps the encoder's near-silent delay out).
  read -r samples freq < <(ffmpeg -nostdin -hide_banner -i "$output" -map 0:a -ac 1 -f s16le - \
    2>"$tmp/decode.log" | od -An -v -td2 -w2 |
    awk '{ if ($1 < -1000) low = 1; else if ($1 > 1000 && low) { low = 0; if (n++ == 0) first = NR;
           last = NR } }
         END { printf "%d %.1f\n", NR, (n > 1 ? (n - 1) * 44100 / (last - first) : 0) }')
  grep -q 'Stream #0:0: Audio: mp3, 44100 Hz, stereo' "$tmp/decode.log" ||
    fail "$output: $(grep -m1 'Stream #0:0' "$tmp/decode.log")"
  # 0.2 s, with the encoder's delay and padding.
  ((samples >= 8820 && samples <= 8820 + 4608)) || fail "$output: $samples samples"
  awk -v f="$freq" -v t="${tone[$source]}" 'BEGIN { exit !(f > t - 5 && f < t + 5) }' ||
    fail "$output: a tone of $freq Hz, its source's ${tone[$source]} Hz"
done <"$tmp/all.jsonl"

echo "$SECONDS s: the outputs are checked"
# As after tasks that failed or were killed: three outputs gone, one of them leaving a partial file
# under a temporary name of the converter's, written an hour ago by a task on another machine. A
# second submission converts exactly those three, skips the rest without touching them, and leaves
# nothing partial behind.
lost=("$out/part0/track 4.mp3" "$out/part1/track 13.mp3" "$out/part3/track 39.mp3")
rm -- "${lost[@]}"
head -c 1000 "$tmp/src/part1/track 13.wav" >"$out/part1/.sonnetrix-00000000-4242-Killed.partial"
touch -d '1 hour ago' "$out/part1/.sonnetrix-00000000-4242-Killed.partial"
find "$out" -type f -printf '%p %s %T@\n' | sort >"$tmp/before"
run_array
cat "${reports[@]}" >"$tmp/again.jsonl"
field source "$tmp/again.jsonl" | sort | diff "$tmp/expected" - || fail "second run's sources"
grep '"status":"converted"' "$tmp/again.jsonl" >"$tmp/redone.jsonl" || true
diff <(printf '%s\n' "${lost[@]}" | sort) <(field output "$tmp/redone.jsonl" | sort) ||
  fail "the second run did not convert exactly the missing outputs"
[ "$(grep -c '"status":"skipped"' "$tmp/again.jsonl")" = 37 ] || fail "the second run: not 37 skipped"
find "$out" -type f -printf '%p %s %T@\n' | sort | grep -vF -f <(printf '%s \n' "${lost[@]}") |
  diff <(grep -v '/\.sonnetrix-' "$tmp/before") - || fail "the second run changed other outputs"
for f in "${lost[@]}"; do
  [ "$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$f")" = mp3 ] ||
    fail "$f: not MP3 after the second run"
done
echo "40 files converted once by 4 array tasks; a second submission redid exactly the 3 missing"
