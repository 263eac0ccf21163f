// The shell's script interface: calls into the native side and callbacks from it. The shell injects
// its internals into the program's own page only; elsewhere every call fails.

function internals() {
  const i = typeof window !== "undefined" ? window.__MARROWBY_INTERNALS__ : undefined;
  if (!i) throw new Error("not running inside the Marrowby window");
  return i;
}

export function isShell() {
  return typeof window !== "undefined" && !!window.__MARROWBY_INTERNALS__;
}

// Calls a command by name ("list_courses", or "plugin:group|command") with a JSON object of arguments.
// Resolves with the reply; rejects with the error message string.
export function invoke(cmd, args = {}) {
  try {
    return internals().invoke(cmd, args);
  } catch (e) {
    return Promise.reject(String(e && e.message ? e.message : e));
  }
}

export function transformCallback(fn, once = false) {
  return internals().transformCallback(fn, once);
}

export function unregisterCallback(id) {
  internals().unregisterCallback(id);
}

// The address under which the asset protocol serves a file of the library folder.
export function convertFileSrc(path) {
  return internals().convertFileSrc(path);
}

// Bytes travel as Base64 text between page and shell.
export function fromBase64(text) {
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

export function toBase64(bytes) {
  let bin = "";
  const view = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  for (let i = 0; i < view.length; i += 0x8000) bin += String.fromCharCode(...view.subarray(i, i + 0x8000));
  return btoa(bin);
}
