#!/usr/bin/env bash
# Runs test modules of the cloud stand-in: run.sh SOURCE_DIR MODULE...
set -euo pipefail
cd "$1/tests/tools"
shift
exec python3 -m unittest "$@"
