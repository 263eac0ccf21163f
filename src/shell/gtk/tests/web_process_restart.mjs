// Kills the page's web process under the real window and waits for the shell to load the page
// again in a fresh web process.
import assert from "node:assert/strict";
import fs from "node:fs";
import { driverAt, openWindow, waitFor } from "../../e2e/driver.mjs";

const wd = driverAt(process.env.E2E_DRIVER);

// Processes below `root` (any depth) whose name is WebKit's web process.
function webProcesses(root) {
  const parents = new Map();
  const names = new Map();
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, "utf8");
      const close = stat.lastIndexOf(")");
      names.set(Number(entry), stat.slice(stat.indexOf("(") + 1, close));
      parents.set(Number(entry), Number(stat.slice(close + 2).split(" ")[1]));
    } catch {
      // ended meanwhile
    }
  }
  const below = (pid) => {
    for (let p = parents.get(pid); p !== undefined && p > 1; p = parents.get(p)) if (p === root) return true;
    return false;
  };
  return [...names].filter(([pid, name]) => name.startsWith("WebKitWebProces") && below(pid)).map(([pid]) => pid);
}

const { s, run } = await openWindow(wd, process.env.E2E_BINARY);
const pageReady = () => run("return document.body.dataset.shell === 'ready' && window.__marker === undefined");

let status = 0;
let program = 0;
try {
  await waitFor("the page", pageReady);
  await run("window.__marker = 'before'; return true");
  program = Number(fs.readFileSync(process.env.E2E_PID_FILE, "utf8"));
  const [victim] = await waitFor("the web process", () => {
    const found = webProcesses(program);
    return found.length ? found : null;
  });
  process.kill(victim, "SIGKILL");

  // The automation session ends with the web process it drove, so the page's return is seen from
  // outside: the shell says so and loads the page into a fresh web process of its own.
  await waitFor("the shell to notice", () =>
    /the page's web process crashed; reloading the page/.test(fs.readFileSync(`${process.env.E2E_OUT}/program.log`, "utf8")),
  );
  const fresh = await waitFor("a fresh web process", () => {
    const found = webProcesses(program).filter((pid) => pid !== victim);
    return found.length ? found : null;
  });
  assert.ok(fresh.length >= 1);
  // Killed, the process ends and the program reaps it; on a busy machine either may come after
  // the fresh one is there.
  await waitFor("the killed process gone", () => !webProcesses(program).includes(victim) && !fs.existsSync(`/proc/${victim}`));
  process.kill(program, 0);  // the program itself is still running
  console.log("ok - the page comes back after its web process is killed");
} catch (e) {
  status = 1;
  console.log(`not ok - the page comes back after its web process is killed\n  ${e && e.stack ? e.stack : e}`);
} finally {
  await wd("DELETE", s("")).catch(() => {});
  if (program) {
    try {
      process.kill(program, "SIGTERM");  // the window this test started
    } catch {
      // already gone
    }
  }
}
process.exit(status);
