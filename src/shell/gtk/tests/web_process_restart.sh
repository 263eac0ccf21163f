#!/usr/bin/env bash
# Window test: the page's web process is killed while the window is open, and the page must come
# back by itself. Starts Xvfb and WebKitWebDriver, lets the driver launch the real program (with
# --automation) in a temporary HOME, and runs web_process_restart.mjs against it.
# Usage: web_process_restart.sh PATH_TO_MARROWBY OUT_DIR
set -euo pipefail
bin="$1"
out="${2:-$(mktemp -d)}"
here="$(cd "$(dirname "$0")" && pwd)"
mkdir -p "$out"
for tool in Xvfb WebKitWebDriver node; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$tool is missing (scripts/install-deps installs it)" >&2; exit 1; }
done

work="$(mktemp -d /tmp/marrowby-webproc-XXXXXX)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

export HOME="$work/home"
mkdir -p "$HOME"
unset XDG_RUNTIME_DIR XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME
export NO_AT_BRIDGE=1 GDK_BACKEND=x11 LIBGL_ALWAYS_SOFTWARE=1

exec 3<> "$work/displayfd"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >"$out/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 1200); do  # a last guard of two minutes
  display="$(head -n1 "$work/displayfd" 2>/dev/null || true)"
  [ -n "$display" ] && break
  sleep 0.1
done
[ -n "${display:-}" ] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$display"

# The program records its own process id, so that the test can find its web process.
cat >"$work/marrowby-wrapper" <<WRAP
#!/usr/bin/env bash
echo \$\$ >"$work/program.pid"
exec "$bin" "\$@" >>"$out/program.log" 2>&1
WRAP
chmod +x "$work/marrowby-wrapper"

port="$(node -e 'const s=require("net").createServer();s.listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})')"
WebKitWebDriver --port="$port" >"$out/driver.log" 2>&1 &
pids+=($!)

E2E_DRIVER="http://127.0.0.1:$port" E2E_BINARY="$work/marrowby-wrapper" E2E_PID_FILE="$work/program.pid" \
  E2E_LOG="$out/program.log" node "$here/web_process_restart.mjs"
