#!/usr/bin/env bash
# Window test: the page's web process is killed while the window is open, and the page must come
# back by itself. The real program under Xvfb and WebKitWebDriver (see e2e/window.sh), driven by
# web_process_restart.mjs.
# Usage: web_process_restart.sh PATH_TO_MARROWBY OUT_DIR
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
exec "$here/../../e2e/window.sh" "$1" "${2:-$(mktemp -d)}" "$here/web_process_restart.mjs"
