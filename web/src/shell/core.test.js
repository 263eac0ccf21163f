// The page's script interface against a stand-in for the shell's injected internals.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { fromBase64, invoke, toBase64 } from "./core.js";
import { listen } from "./event.js";
import { checkUpdate, fetch as shellFetch, readFile } from "./plugins.js";

let calls;
let replies;
let callbacks;

beforeEach(() => {
  calls = [];
  replies = {};
  callbacks = new Map();
  let next = 1;
  globalThis.window = {
    __MARROWBY_INTERNALS__: {
      invoke(cmd, args) {
        calls.push([cmd, args]);
        const r = replies[cmd];
        if (r === undefined) return Promise.reject(`unknown command \`${cmd}\``);
        return typeof r === "function" ? r(args) : Promise.resolve(r);
      },
      transformCallback(fn) {
        const id = next++;
        callbacks.set(id, fn);
        return id;
      },
      unregisterCallback(id) {
        callbacks.delete(id);
      },
    },
  };
});

afterEach(() => {
  delete globalThis.window;
});

describe("invoke", () => {
  it("rejects with the shell's message unchanged, and outside the shell with a plain message", async () => {
    await expect(invoke("nope")).rejects.toBe("unknown command `nope`");
    delete globalThis.window.__MARROWBY_INTERNALS__;
    await expect(invoke("list_courses")).rejects.toBe("not running inside the Marrowby window");
  });
});

describe("events", () => {
  it("registers a callback with the shell and stops listening through the returned function", async () => {
    replies["plugin:event|listen"] = 7;
    replies["plugin:event|unlisten"] = null;
    const seen = [];
    const stop = await listen("index-build-progress", (e) => seen.push(e.payload));
    const [cmd, args] = calls[0];
    expect(cmd).toBe("plugin:event|listen");
    expect(args.event).toBe("index-build-progress");
    callbacks.get(args.handler)({ event: "index-build-progress", id: 7, payload: { done: 1 } });
    expect(seen).toEqual([{ done: 1 }]);
    await stop();
    expect(calls[1]).toEqual(["plugin:event|unlisten", { event: "index-build-progress", eventId: 7 }]);
    expect(callbacks.has(args.handler)).toBe(false);
  });
});

describe("plugin wrappers", () => {
  it("round-trips bytes through Base64, including every byte value", async () => {
    const bytes = new Uint8Array(256).map((_, i) => i);
    expect(fromBase64(toBase64(bytes))).toEqual(bytes);
    replies["plugin:fs|read_file"] = { base64: toBase64(bytes) };
    expect(await readFile("/home/u/Marrowby/a.bin")).toEqual(bytes);
  });

  it("fetch sends the request, then reads the body of the same resource", async () => {
    replies["plugin:http|fetch"] = 3;
    replies["plugin:http|fetch_send"] = { status: 201, headers: [["content-type", "text/plain"]], rid: 3 };
    replies["plugin:http|fetch_read_body"] = { base64: toBase64(new TextEncoder().encode("hello")) };
    const res = await shellFetch("https://api.example.org/x", { method: "POST", body: "hi" });
    expect(res.status).toBe(201);
    expect(await res.text()).toBe("hello");
    expect(calls.map((c) => c[0])).toEqual(["plugin:http|fetch", "plugin:http|fetch_send", "plugin:http|fetch_read_body"]);
    expect(calls[0][1].clientConfig).toMatchObject({ method: "POST", url: "https://api.example.org/x" });
    expect(new TextDecoder().decode(fromBase64(calls[0][1].clientConfig.data))).toBe("hi");
    expect(calls[1][1]).toEqual({ rid: 3 });
  });

  it("an update's actions name the update it was offered under", async () => {
    replies["plugin:updater|check"] = null;
    expect(await checkUpdate()).toBeNull();
    replies["plugin:updater|check"] = { rid: 9, version: "0.9.0", currentVersion: "0.8.4" };
    replies["plugin:updater|download_and_install"] = (args) => Promise.reject(`bad ${args.rid}`);
    const u = await checkUpdate();
    await expect(u.downloadAndInstall()).rejects.toBe("bad 9");
  });
});
