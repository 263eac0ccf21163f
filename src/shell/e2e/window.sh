#!/usr/bin/env bash
# The window tests' harness: starts Xvfb, a session bus when one can be had, and WebKitWebDriver,
# and runs a test script (node) that lets the driver launch the real program (with --automation) in
# a temporary HOME. Every child is stopped on the way out.
# Usage: window.sh PATH_TO_MARROWBY OUT_DIR TEST.mjs
#
# What the test script finds in its environment:
#   E2E_DRIVER        the driver's address
#   E2E_BINARY        the program, wrapped so that its exit status and process id are recorded
#   E2E_REAL_BINARY   the program itself
#   E2E_EXIT_STATUS   the file that then holds the program's exit status
#   E2E_PID_FILE      the file that holds the program's process id
#   E2E_OUT           OUT_DIR, where the program's log, the driver's log and screenshots go
#   E2E_PROXY_PORT    where the test serves the proxy that refuses every https tunnel
#   E2E_REBUILD_GATE  where the test may make the FIFO that holds an index rebuild (of the window
#                     tests' program, marrowby-window-test, which the variable
#                     MARROWBY_TEST_REBUILD_GATE names it to)
#   E2E_CONVERTER_GATE
#                     while a file is there, the office converter the program finds first waits
#                     before it converts (with the real LibreOffice); the converter makes
#                     "$E2E_CONVERTER_GATE.waiting" while it waits
#   E2E_LAUNCH_ENV    a file the test may write: the wrapper reads it (as shell lines, such as
#                     "export NAME=value") before each launch of the program
# and the caller's own variables (E2E_TINY_MODEL and so on).
set -euo pipefail
bin="$1"
out="$2"
script="$3"
mkdir -p "$out"

for tool in Xvfb WebKitWebDriver node; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "window test: $tool is missing (scripts/install-deps installs it)" >&2
    exit 1
  fi
done

work="$(mktemp -d /tmp/marrowby-window-XXXXXX)"
pids=()
cleanup() {
  # The program, if a test left it running (its web processes end with it).
  if [ -s "$work/program.pid" ]; then kill "$(cat "$work/program.pid")" 2>/dev/null || true; fi
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  # WebKit's helper processes may still write their caches into HOME as they end.
  for _ in 1 2 3 4 5 6 7 8 9 10; do
    rm -rf "$work" 2>/dev/null && break
    sleep 0.5
  done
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
if [ -z "${display:-}" ]; then echo "window test: Xvfb did not start" >&2; exit 1; fi
export DISPLAY=":$display"

# A session bus of our own when one can be had (the secret store and the file chooser use it).
if command -v dbus-daemon >/dev/null 2>&1; then
  eval "$(dbus-daemon --session --fork --print-address=1 --print-pid=1 | {
    read -r addr; read -r pid; echo "export DBUS_SESSION_BUS_ADDRESS='$addr'; dbus_pid=$pid"; })"
  pids+=("$dbus_pid")
fi

# The program, wrapped so that its exit status and its own process id are recorded (a signal to the
# wrapper is passed on to it).
cat >"$work/marrowby-wrapper" <<WRAP
#!/usr/bin/env bash
if [ -f "$work/launch.env" ]; then . "$work/launch.env"; fi
# Started as a desktop starts it: a shell without job control would start it with SIGINT ignored,
# which the program then keeps ignoring.
set -m
"$bin" "\$@" >>"$out/program.log" 2>&1 &
child=\$!
echo \$child >"$work/program.pid"
trap 'kill -TERM \$child 2>/dev/null' TERM INT
wait \$child
status=\$?
while kill -0 \$child 2>/dev/null; do
  wait \$child
  status=\$?
done
echo \$status >"$work/exit-status"
WRAP
chmod +x "$work/marrowby-wrapper"

# The office converter the program finds first on PATH: the real one, held while the test keeps
# its gate (a file) in place.
mkdir -p "$work/tools"
if real_soffice="$(command -v soffice)"; then
  cat >"$work/tools/soffice" <<CONVERTER
#!/bin/sh
if [ -e "\$E2E_CONVERTER_GATE" ]; then
  : >"\$E2E_CONVERTER_GATE.waiting"
  while [ -e "\$E2E_CONVERTER_GATE" ]; do sleep 0.05; done
  rm -f "\$E2E_CONVERTER_GATE.waiting"
fi
exec "$real_soffice" "\$@"
CONVERTER
  chmod +x "$work/tools/soffice"
fi
export PATH="$work/tools:$PATH"
export E2E_CONVERTER_GATE="$work/converter-gate"

free_port() { node -e 'const s=require("net").createServer();s.listen(0,"127.0.0.1",()=>{console.log(s.address().port);s.close()})'; }
port="$(free_port)"
# The program reaches https hosts (the update feed) only through a proxy of the test, which refuses
# them: nothing leaves the machine. Loopback addresses go direct.
proxy_port="$(free_port)"
export https_proxy="http://127.0.0.1:$proxy_port" HTTPS_PROXY="http://127.0.0.1:$proxy_port"
export no_proxy="127.0.0.1,localhost" NO_PROXY="127.0.0.1,localhost"
# Where a test holds a rebuild of the index while it acts (a FIFO it makes there); only the window
# tests' program, marrowby-window-test, looks.
export MARROWBY_TEST_REBUILD_GATE="$work/rebuild-gate"
# The driver on a port of its own: window tests of other checkouts may run at the same time and
# pick the same free port; the one that loses it ends, and takes another.
listening_on() {  # PID PORT: whether PID listens on PORT (where ss can tell), or just is alive
  if command -v ss >/dev/null 2>&1; then
    ss -ltnpH "sport = :$2" 2>/dev/null | grep -q "pid=$1,"
  else
    kill -0 "$1" 2>/dev/null && node -e 'const s=require("net").connect(Number(process.argv[1]),"127.0.0.1");s.on("connect",()=>process.exit(0));s.on("error",()=>process.exit(1))' "$2"
  fi
}
driver=""
for _ in $(seq 1 20); do
  WebKitWebDriver --port="$port" >"$out/driver.log" 2>&1 &
  candidate=$!
  for _ in $(seq 1 600); do  # a last guard of a minute
    if listening_on "$candidate" "$port"; then driver=$candidate; break; fi
    kill -0 "$candidate" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$driver" ] && break
  kill "$candidate" 2>/dev/null || true
  wait "$candidate" 2>/dev/null || true
  port="$(free_port)"
done
if [ -z "$driver" ]; then echo "window test: WebKitWebDriver did not start" >&2; exit 1; fi
pids+=("$driver")

E2E_DRIVER="http://127.0.0.1:$port" E2E_BINARY="$work/marrowby-wrapper" E2E_REAL_BINARY="$bin" \
  E2E_OUT="$out" E2E_EXIT_STATUS="$work/exit-status" E2E_PID_FILE="$work/program.pid" \
  E2E_PROXY_PORT="$proxy_port" E2E_REBUILD_GATE="$MARROWBY_TEST_REBUILD_GATE" \
  E2E_LAUNCH_ENV="$work/launch.env" node "$script"
