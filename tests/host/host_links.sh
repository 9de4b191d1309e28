#!/usr/bin/env bash
# The real host links against the core: tovaro defines every qentcpp_*
# callback that vaskc.h declares, with C linkage. (The program exports
# nothing of its archives, so the symbols may be local: T or t.)
set -euo pipefail
exe="$1"
header="$2/vasklib/include/vaskc.h"
[[ -x "$exe" ]] || { echo "missing $exe"; exit 1; }
defined="$(nm --defined-only "$exe")"
mapfile -t cbs < <(grep -oE 'qentcpp_[a-z_]+\(' "$header" | tr -d '(' | sort -u)
[[ ${#cbs[@]} -gt 0 ]] || { echo "no callbacks in the header"; exit 1; }
fail=0
for cb in "${cbs[@]}"; do
  if ! grep -Eq " [Tt] $cb\$" <<<"$defined"; then echo "not defined in tovaro: $cb"; fail=1; fi
done
grep -Eq " [Tt] vaskc_run_sig\$" <<<"$defined" || { echo "the core is not linked in"; fail=1; }
[[ $fail -eq 0 ]] && echo "host links: ${#cbs[@]} callbacks"
exit $fail
