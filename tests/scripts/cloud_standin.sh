#!/usr/bin/env bash
# The cloud stand-in's own tests (tests/tools/test_*.py), driven with
# python's http.client and curl.  Arguments: build dir, source dir.
set -euo pipefail
cd "$2/tests/tools"
exec python3 -m unittest discover -s . -p 'test_*.py'
