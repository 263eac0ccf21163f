// An assistant connected from the settings screen, by a click, as a student does: the entry the
// program writes into Cursor's configuration names the server beside the running program, and the
// server started by that entry, as the assistant starts it, answers over standard input and output.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

const ALT = "\uE00A";

// Runs `command` with `args` as an assistant starts a server, writes `lines` to it and reads its
// replies until it ends (it ends at the end of its input); killed should it outlive `guardMs`.
function exchange(command, args, lines, guardMs) {
  return new Promise((resolve) => {
    const child = spawn(command, args, { stdio: ["pipe", "pipe", "pipe"] });
    let out = "";
    let err = "";
    const guard = setTimeout(() => child.kill("SIGKILL"), guardMs);
    child.stdout.on("data", (d) => (out += d));
    child.stderr.on("data", (d) => (err += d));
    child.on("error", (e) => {
      clearTimeout(guard);
      resolve({ code: "spawn failed", out, err: String(e) });
    });
    child.on("close", (code, signal) => {
      clearTimeout(guard);
      resolve({ code: signal ?? code, out, err });
    });
    child.stdin.end(lines.map((l) => JSON.stringify(l) + "\n").join(""));
  });
}

export async function connectAssistant(t) {
  const { wd, s, script, waitFor, check, screenshot, home, binary, guardMs } = t;
  await check("Connect Marrowby names the server beside the program, and that server answers", async () => {
    const el = async (using, value) => Object.values(await wd("POST", s("/element"), { using, value }))[0];
    await wd("POST", s("/actions"), {
      actions: [
        {
          type: "key",
          id: "keyboard",
          actions: [
            { type: "keyDown", value: ALT },
            { type: "keyDown", value: "4" },
            { type: "keyUp", value: "4" },
            { type: "keyUp", value: ALT },
          ],
        },
      ],
    });
    const cursor = "//li[contains(@class,'host')][.//strong[normalize-space(.)='Cursor']]";
    const connect = await waitFor("Cursor's Connect Marrowby", () =>
      el("xpath", `${cursor}//button[normalize-space(.)='Connect Marrowby']`),
    );
    await wd("POST", s(`/element/${connect}/click`), {});
    await waitFor("Cursor connected", () =>
      script(
        `return document.evaluate(arguments[0], document, null, XPathResult.BOOLEAN_TYPE, null).booleanValue`,
        [`${cursor}//span[normalize-space(.)='Marrowby connected']`],
      ),
    );
    await screenshot("assistant-connected.png");
    // The folder that connecting made is no sign of Cursor itself, which this HOME does not have.
    assert.equal(
      await script(
        `return document.evaluate(arguments[0], document, null, XPathResult.STRING_TYPE, null).stringValue`,
        [`${cursor}//span[contains(@class,'badge')][1]`],
      ),
      "not found",
    );

    const config = JSON.parse(fs.readFileSync(path.join(home, ".cursor", "mcp.json"), "utf8"));
    const entry = config.mcpServers.marrowby;
    assert.deepEqual(entry.args, []);
    assert.equal(entry.command, path.join(path.dirname(fs.realpathSync(binary)), "marrowby-mcp"));

    const r = await exchange(
      entry.command,
      entry.args,
      [
        { jsonrpc: "2.0", id: 1, method: "initialize", params: { protocolVersion: "2024-11-05", capabilities: {} } },
        { jsonrpc: "2.0", id: 2, method: "tools/call", params: { name: "list_courses", arguments: {} } },
      ],
      guardMs,
    );
    assert.equal(r.code, 0, r.err);
    const replies = r.out.trim().split("\n").map((l) => JSON.parse(l));
    assert.equal(replies.length, 2, r.out);
    assert.equal(replies[0].result.serverInfo.name, "marrowby-mcp");
    const courses = JSON.parse(replies[1].result.content[0].text);
    assert.ok(courses.includes("Biology"), JSON.stringify(courses));
  });
}
