#!/usr/bin/env bash
# End-to-end test of the desktop program: starts Xvfb and WebKitWebDriver, lets the driver launch the
# real program (with --automation) in a temporary HOME and drives its page (e2e.mjs).
# Usage: run-e2e.sh PATH_TO_MARROWBY OUT_DIR TINY_MODEL_TOOL
set -euo pipefail
bin="$1"
out="${2:-$(mktemp -d)}"
tiny_model="${3:?the tool that writes the tiny speech model}"
here="$(cd "$(dirname "$0")" && pwd)"
mkdir -p "$out"

for tool in Xvfb WebKitWebDriver node xdotool espeak-ng sox mkfifo; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "e2e: $tool is missing (scripts/install-deps installs it)" >&2
    exit 1
  fi
done

work="$(mktemp -d /tmp/marrowby-e2e-XXXXXX)"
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

# A display of our own.
exec 3<> "$work/displayfd"
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp >"$out/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 1200); do  # a last guard of two minutes
  display="$(head -n1 "$work/displayfd" 2>/dev/null || true)"
  [ -n "$display" ] && break
  sleep 0.1
done
if [ -z "${display:-}" ]; then echo "e2e: Xvfb did not start" >&2; exit 1; fi
export DISPLAY=":$display"

# A session bus of our own when one can be had (the secret store and the file chooser use it).
if command -v dbus-daemon >/dev/null 2>&1; then
  eval "$(dbus-daemon --session --fork --print-address=1 --print-pid=1 | {
    read -r addr; read -r pid; echo "export DBUS_SESSION_BUS_ADDRESS='$addr'; dbus_pid=$pid"; })"
  pids+=("$dbus_pid")
fi

# The program, wrapped so that its exit status is recorded.
cat >"$work/marrowby-wrapper" <<WRAP
#!/usr/bin/env bash
"$bin" "\$@" >>"$out/program.log" 2>&1
echo \$? >"$work/exit-status"
WRAP
chmod +x "$work/marrowby-wrapper"

free_port() { node -e 'const s=require("net").createServer();s.listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'; }
port="$(free_port)"
# The program reaches https hosts (the update feed) only through a proxy of the test, which refuses
# them: nothing leaves the machine. Loopback addresses go direct.
proxy_port="$(free_port)"
export https_proxy="http://127.0.0.1:$proxy_port" HTTPS_PROXY="http://127.0.0.1:$proxy_port"
export no_proxy="127.0.0.1,localhost" NO_PROXY="127.0.0.1,localhost"
# Where the test holds a rebuild of the index while it acts (a FIFO it makes there; see e2e.mjs).
export MARROWBY_TEST_REBUILD_GATE="$work/rebuild-gate"
WebKitWebDriver --port="$port" >"$out/driver.log" 2>&1 &
pids+=($!)

E2E_DRIVER="http://127.0.0.1:$port" E2E_BINARY="$work/marrowby-wrapper" E2E_REAL_BINARY="$bin" \
  E2E_OUT="$out" E2E_TINY_MODEL="$tiny_model" E2E_EXIT_STATUS="$work/exit-status" \
  E2E_PROXY_PORT="$proxy_port" E2E_REBUILD_GATE="$MARROWBY_TEST_REBUILD_GATE" node "$here/e2e.mjs"
