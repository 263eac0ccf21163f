#!/usr/bin/env bash
# End-to-end test of the desktop program: the real program under Xvfb and WebKitWebDriver (see
# window.sh), in a temporary HOME, driven through its page (e2e.mjs).
# Usage: run-e2e.sh PATH_TO_MARROWBY OUT_DIR TINY_MODEL_TOOL
set -euo pipefail
bin="$1"
out="${2:-$(mktemp -d)}"
tiny_model="${3:?the tool that writes the tiny speech model}"
here="$(cd "$(dirname "$0")" && pwd)"

for tool in xdotool espeak-ng sox mkfifo; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "e2e: $tool is missing (scripts/install-deps installs it)" >&2
    exit 1
  fi
done
E2E_TINY_MODEL="$tiny_model" exec "$here/window.sh" "$bin" "$out" "$here/e2e.mjs"
