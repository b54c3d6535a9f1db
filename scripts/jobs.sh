#!/usr/bin/env bash
# Prints how many build (and test) jobs the calling script may run at once: KZ_JOBS, else one per
# processor. A KZ_JOBS that is no count ends the caller with status 2 (its name in $1).
jobs=${KZ_JOBS:-$(nproc)}
if ! [[ "$jobs" =~ ^[1-9][0-9]{0,3}$ ]]; then
  echo "${1:-kz720}: KZ_JOBS must be a number of jobs from 1 to 9999, not '$jobs'" >&2
  exit 2
fi
echo "$jobs"
