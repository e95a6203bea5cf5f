#!/usr/bin/env bash
# Runs the browser tests against the given brenlow executable.
#   run.sh BRENLOW_BINARY [SCREENSHOT_DIR]
# Exits 77 (skipped) only when Chromium cannot be started at all.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
binary=${1:?usage: run.sh BRENLOW_BINARY [SCREENSHOT_DIR]}
# Both paths are used from the test directory.
export BRENLOW_BINARY=$(realpath -- "$binary")
export SCREENSHOT_DIR=${2:+$(realpath -m -- "$2")}
export CHROMIUM=${CHROMIUM:-/usr/bin/chromium}

if ! command -v node >/dev/null 2>&1; then
  echo "browser tests: node is not installed (scripts/install-deps.sh installs it)" >&2
  exit 1
fi
if [ ! -d "$here/node_modules/playwright-core" ]; then
  echo "browser tests: $here/node_modules is missing (scripts/install-deps.sh runs npm ci)" >&2
  exit 1
fi
if [ ! -x "$CHROMIUM" ]; then
  echo "browser tests: skipped, no Chromium at $CHROMIUM" >&2
  exit 77
fi

cd "$here"
exec timeout -k 10 150 node enroll.test.mjs
