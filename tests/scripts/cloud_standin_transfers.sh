#!/usr/bin/env bash
# The cloud stand-in's own tests (test_download test_upload), with python's http.client and curl.
# Arguments: build dir, source dir.
exec bash "$2/tests/tools/run.sh" "$2" test_download test_upload
