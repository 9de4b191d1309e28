#!/usr/bin/env bash
# The shared core exports exactly the C boundary: every dynamic symbol it
# defines is a vaskc_* function (or vask_test) declared in vaskc.h, with C
# linkage, and the handle exports are all there.
set -euo pipefail
build="$1"
src="$2"
so="$build/vasklib/libvaskc.so"
header="$src/vasklib/include/vaskc.h"
[[ -f "$so" ]] || { echo "missing $so"; exit 1; }

# Read nm's output whole: grep -q closing the pipe early would fail the
# pipeline under pipefail.
defined="$(nm -D --defined-only "$so")"
undefined="$(nm -D --undefined-only "$so")"
mapfile -t names < <(awk 'NF >= 3 {print $3}' <<<"$defined" | sort -u)
all="$(printf "%s\n" "${names[@]}")"
fail=0
for n in "${names[@]}"; do
  if [[ ! "$n" =~ ^(vaskc_[a-z0-9_]+|vask_test)$ ]]; then
    echo "unexpected export: $n"; fail=1; continue
  fi
  if ! grep -Eq "[ *]$n\(" "$header"; then
    echo "export not declared in vaskc.h: $n"; fail=1
  fi
done

required=(
  vaskc_make_bytebox vaskc_make_byteboxs vaskc_get_bytebox vaskc_free_bytebox
  vaskc_make_bytebuf vaskc_free_bytebuf vaskc_push_bytebuf vaskc_pushs_bytebuf
  vaskc_make_hashmaps vaskc_free_hashmaps vaskc_hashmaps_set vaskc_hashmaps_get vaskc_hashmaps_jsons
  vaskc_make_timer vaskc_free_timer vaskc_timer_reinit vaskc_timer_reset vaskc_timer_tick vaskc_timer_tmout
  vask_test
)
for r in "${required[@]}"; do
  if ! grep -qx "$r" <<<"$all"; then
    echo "missing export: $r"; fail=1
  fi
done

# The callbacks are the host's: referenced, never defined here.
if grep -q qentcpp_ <<<"$defined"; then echo "qentcpp_* defined in the core"; fail=1; fi
grep -q qentcpp_ <<<"$undefined" || { echo "no qentcpp_* reference"; fail=1; }

if [[ $fail -ne 0 ]]; then exit 1; fi
echo "exports ok: ${#names[@]} symbols"
