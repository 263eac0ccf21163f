// Wrappers of the shell plugins the page uses.
import { invoke, transformCallback, fromBase64, toBase64 } from "./core.js";

// Image handles and resources.
export const image = {
  new: (rgba, width, height) => invoke("plugin:image|new", { rgba: toBase64(rgba), width, height }),
  fromBytes: (bytes) => invoke("plugin:image|from_bytes", { bytes: toBase64(bytes) }),
  fromPath: (path) => invoke("plugin:image|from_path", { path }),
  rgba: (rid) => invoke("plugin:image|rgba", { rid }),
  size: (rid) => invoke("plugin:image|size", { rid }),
};
export const closeResource = (rid) => invoke("plugin:resources|close", { rid });

// Hosted sign-in client.
export const clerk = {
  initialize: () => invoke("plugin:clerk|initialize"),
  getClientAuthorizationHeader: () => invoke("plugin:clerk|get_client_authorization_header"),
  setClientAuthorizationHeader: (header) => invoke("plugin:clerk|set_client_authorization_header", { header }),
};

export const getCurrentDeepLinks = () => invoke("plugin:deep-link|get_current");

// File chooser: resolves with a path, a list of paths (multiple) or null when cancelled.
export const openDialog = (options = {}) => invoke("plugin:dialog|open", { options });

export async function readFile(path) {
  const r = await invoke("plugin:fs|read_file", { path });
  return fromBase64(r.base64);
}
export const readTextFile = (path) => invoke("plugin:fs|read_text_file", { path });
// The entries of a folder ({ name, isDirectory, isFile, isSymlink }), by name.
export const readDir = (path) => invoke("plugin:fs|read_dir", { path });
export const writeFile = (path, bytes) => invoke("plugin:fs|write_file", { path, data: toBase64(bytes) });

export const registerShortcut = (shortcuts, handler) =>
  invoke("plugin:global-shortcut|register", {
    shortcuts: Array.isArray(shortcuts) ? shortcuts : [shortcuts],
    handler: transformCallback(handler),
  });
export const unregisterShortcut = (shortcuts) =>
  invoke("plugin:global-shortcut|unregister", { shortcuts: Array.isArray(shortcuts) ? shortcuts : [shortcuts] });

// A fetch through the native HTTP client (https only).
export async function fetch(url, init = {}) {
  const headers = Object.entries(init.headers || {});
  const data = init.body === undefined ? null : toBase64(new TextEncoder().encode(String(init.body)));
  const rid = await invoke("plugin:http|fetch", {
    clientConfig: { method: init.method || "GET", url: String(url), headers, data },
  });
  let head;
  try {
    head = await invoke("plugin:http|fetch_send", { rid });
  } catch (e) {
    throw typeof e === "string" ? new Error(e) : e;
  }
  const body = await invoke("plugin:http|fetch_read_body", { rid });
  const bytes = fromBase64(body.base64);
  return new Response(bytes, { status: head.status, headers: head.headers });
}
export const cancelBody = (rid) => invoke("plugin:http|fetch_cancel_body", { rid });

export const openUrl = (url) => invoke("plugin:opener|open_url", { url });
export const relaunch = () => invoke("plugin:process|restart");

// Self-update: resolves with null or an update whose package is verified before installing.
export async function checkUpdate(options = {}) {
  const u = await invoke("plugin:updater|check", options);
  if (!u) return null;
  return {
    ...u,
    download: () => invoke("plugin:updater|download", { rid: u.rid }),
    install: () => invoke("plugin:updater|install", { rid: u.rid }),
    downloadAndInstall: () => invoke("plugin:updater|download_and_install", { rid: u.rid }),
  };
}
