#!/bin/bash
# Converts every WAV file under SRC into OUT as a Slurm job array, one shard of the files per task:
#
#   SONNETRIX_CLI=/shared/sonnetrix/bin/sonnetrix-cli \
#     sbatch packaging/slurm/convert-array.sbatch SRC OUT [CONVERTER-OPTION...]
#
# SRC, OUT and the converter must be on a file system every node sees. Each task writes its record
# to report-<task>.jsonl in the folder sbatch ran from (or --chdir). The array must run from 0 to
# N-1 with step 1: the task's index is its shard. A second submission after a failure or a
# cancelled task converts only what has no complete output yet. Options given to sbatch override
# the ones below (for instance --array=0-15 for 16 shards, --cpus-per-task=8).
#SBATCH --job-name=sonnetrix
#SBATCH --array=0-3
#SBATCH --cpus-per-task=4
#SBATCH --output=sonnetrix-%A_%a.log
set -euo pipefail

if (($# < 2)); then
  echo "usage: sbatch convert-array.sbatch SRC OUT [CONVERTER-OPTION...]" >&2
  exit 2
fi
src=$1 out=$2
shift 2

exec "${SONNETRIX_CLI:-sonnetrix-cli}" -r "$src" -o "$out" -j "${SLURM_CPUS_PER_TASK:-1}" \
  --shard "$SLURM_ARRAY_TASK_ID/$SLURM_ARRAY_TASK_COUNT" --resume \
  --report "report-$SLURM_ARRAY_TASK_ID.jsonl" --quiet "$@"
