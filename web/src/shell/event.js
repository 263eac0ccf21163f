// Events between the native side and the page.
import { invoke, transformCallback, unregisterCallback } from "./core.js";

// Calls `handler({event, id, payload})` for every event of that name; resolves with a function that
// stops listening.
export async function listen(event, handler) {
  const callback = transformCallback(handler);
  const eventId = await invoke("plugin:event|listen", { event, target: { kind: "Any" }, handler: callback });
  return async () => {
    unregisterCallback(callback);
    await invoke("plugin:event|unlisten", { event, eventId });
  };
}

export async function once(event, handler) {
  let stop = null;
  stop = await listen(event, (e) => {
    if (stop) stop();
    handler(e);
  });
  return stop;
}

export function emit(event, payload) {
  return invoke("plugin:event|emit", { event, payload });
}

export function emitTo(target, event, payload) {
  return invoke("plugin:event|emit_to", { target, event, payload });
}
