#!/usr/bin/env bash
# vaskc.h compiles as strict C11 and C++20, and on a 32-bit target its records
# have the reference sizes (the header asserts them when pointers are 4 bytes).
set -euo pipefail
src="$2"
inc="$src/vasklib/include"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
echo '#include "vaskc.h"' >"$tmp/h.c"
cp "$tmp/h.c" "$tmp/h.cpp"

gcc -std=c11 -Wall -Wextra -pedantic -Werror -I"$inc" -fsyntax-only "$tmp/h.c"
g++ -std=c++20 -Wall -Wextra -pedantic -Werror -I"$inc" -fsyntax-only "$tmp/h.cpp"

# Freestanding, so no 32-bit C library is needed.
if echo 'int x;' | gcc -m32 -ffreestanding -x c -fsyntax-only - 2>/dev/null; then
  printf '#include "vaskc.h"\n_Static_assert(sizeof(void*) == 4, "32-bit");\n' >"$tmp/h32.c"
  gcc -m32 -ffreestanding -std=c11 -Werror -I"$inc" -fsyntax-only "$tmp/h32.c"
  printf '#include "vaskc.h"\nstatic_assert(sizeof(void*) == 4, "32-bit");\n' >"$tmp/h32.cpp"
  g++ -m32 -ffreestanding -std=c++20 -Werror -I"$inc" -fsyntax-only "$tmp/h32.cpp"
  echo "32-bit layout checked"
else
  echo "no 32-bit target here; layout asserts not checked"
fi
echo "header ok"
