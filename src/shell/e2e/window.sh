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
#   E2E_TUNNELS       the file where the harness's proxy, which refuses every https tunnel, writes
#                     the first line of each request it was sent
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
# Every process this run starts carries E2E_RUN in its environment (the driver, the program and
# WebKit's processes inherit it), also those that are no children of this shell (the session bus,
# the program the driver launches): the way out stops them all and waits until each has ended.
export E2E_RUN="$work"
# The search runs without the variable itself, so that it never finds its own processes.
ours() {
  env -u E2E_RUN sh -c 'grep -lzx "E2E_RUN=$1" /proc/[0-9]*/environ 2>/dev/null | sed "s,^/proc/\([0-9]*\)/environ\$,\1,"' sh "$work" || true
}
pids=()
cleanup() {
  # The program first, if a test left it running (its web processes end with it).
  if [ -s "$work/program.pid" ]; then kill "$(cat "$work/program.pid")" 2>/dev/null || true; fi
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  local left i
  for signal in TERM KILL; do
    for i in $(seq 1 600); do  # a last guard of a minute for each signal
      left="$(ours)"
      [ -z "$left" ] && break
      # shellcheck disable=SC2086
      [ "$i" = 1 ] && kill -s "$signal" $left 2>/dev/null
      sleep 0.1
    done
    [ -z "$left" ] && break
  done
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
# The program reaches https hosts (the update feed) only through a proxy of this run, which refuses
# them: nothing leaves the machine. Loopback addresses go direct. The proxy takes a port the system
# gives it and says which, so that no other run can take it between.
: >"$work/tunnels"
node -e '
  const fs = require("fs");
  const [tunnels, portFile] = process.argv.slice(1);
  const proxy = require("net").createServer((socket) => {
    socket.once("data", (head) => {
      fs.appendFileSync(tunnels, String(head).split("\r\n")[0] + "\n");
      socket.end("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    });
    socket.on("error", () => {});
  });
  proxy.listen(0, "127.0.0.1", () => fs.writeFileSync(portFile, String(proxy.address().port)));
  process.on("SIGTERM", () => process.exit(0));
' "$work/tunnels" "$work/proxy.port" &
pids+=($!)
for _ in $(seq 1 1200); do  # a last guard of two minutes
  proxy_port="$(cat "$work/proxy.port" 2>/dev/null || true)"
  [ -n "$proxy_port" ] && break
  kill -0 "${pids[-1]}" 2>/dev/null || break
  sleep 0.1
done
if [ -z "${proxy_port:-}" ]; then echo "window test: the proxy did not start" >&2; exit 1; fi
export https_proxy="http://127.0.0.1:$proxy_port" HTTPS_PROXY="http://127.0.0.1:$proxy_port"
export no_proxy="127.0.0.1,localhost" NO_PROXY="127.0.0.1,localhost"
# Where a test holds a rebuild of the index while it acts (a FIFO it makes there); only the window
# tests' program, marrowby-window-test, looks.
export MARROWBY_TEST_REBUILD_GATE="$work/rebuild-gate"
# The driver on a port of its own. Where ss can tell which port a process listens on, the driver
# takes one the system gives it (--port=0) and ss says which: no other run can take it between.
# Elsewhere it takes a free port, and if another run took that port first, it ends and takes another.
listening_on() {  # PID PORT: whether PID listens on PORT
  kill -0 "$1" 2>/dev/null && node -e 'const s=require("net").connect(Number(process.argv[1]),"127.0.0.1");s.on("connect",()=>process.exit(0));s.on("error",()=>process.exit(1))' "$2"
}
driver=""
if command -v ss >/dev/null 2>&1; then
  WebKitWebDriver --port=0 >"$out/driver.log" 2>&1 &
  candidate=$!
  pids+=("$candidate")
  for _ in $(seq 1 600); do  # a last guard of a minute
    port="$(ss -ltnpH 2>/dev/null | grep "pid=$candidate," | sed -n 's/^.* 127\.0\.0\.1:\([0-9][0-9]*\) .*$/\1/p' | head -n1 || true)"
    if [ -n "$port" ]; then driver=$candidate; break; fi
    kill -0 "$candidate" 2>/dev/null || break
    sleep 0.1
  done
else
  port="$(free_port)"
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
fi
if [ -z "$driver" ]; then echo "window test: WebKitWebDriver did not start" >&2; exit 1; fi
pids+=("$driver")

E2E_DRIVER="http://127.0.0.1:$port" E2E_BINARY="$work/marrowby-wrapper" E2E_REAL_BINARY="$bin" \
  E2E_OUT="$out" E2E_EXIT_STATUS="$work/exit-status" E2E_PID_FILE="$work/program.pid" \
  E2E_TUNNELS="$work/tunnels" E2E_REBUILD_GATE="$MARROWBY_TEST_REBUILD_GATE" \
  E2E_LAUNCH_ENV="$work/launch.env" node "$script"
