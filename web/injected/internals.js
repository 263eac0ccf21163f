// Injected by the window shell into the top-level frame of the program's own page, before any page
// script runs. It gives the page's script interface its one way to the native side
// (window.__MARROWBY_INTERNALS__): commands with their replies, callbacks for events, and the
// asset-protocol address of a library file. The shell fills in the @NAME@ fields when it loads the
// script: the page scheme, the per-launch token that marks calls from this frame, the message
// handler's name, the asset scheme, and whether clicked links open in the desktop's browser.
(function () {
  if (location.protocol !== "@SCHEME@:") return;
  const token = "@TOKEN@";
  const handler = window.webkit.messageHandlers["@HANDLER@"];
  const parse = JSON.parse;
  const callbacks = new Map();
  let nextId = 1;
  const internals = {
    // The answer arrives as JSON text of {"ok", "value"} or {"ok", "error"} and is parsed here, so
    // a record's keys keep the order the native side wrote them in. (Keys that look like array
    // indices would come first in any script object; no record has such keys.) The native side
    // sends that text as the message of the call's rejection, which carries no script value of its
    // side; a call that it dropped unanswered resolves with nothing.
    invoke(cmd, args) {
      return handler.postMessage({ token, cmd, args: args === undefined ? {} : args }).then(
        () => Promise.reject(`no answer to ${cmd}`),
        (e) => {
          const text = e !== null && typeof e === "object" ? e.message : undefined;
          let r;
          try {
            r = typeof text === "string" ? parse(text) : undefined;
          } catch (_) {
            r = undefined;
          }
          if (r === null || typeof r !== "object" || typeof r.ok !== "boolean") return Promise.reject(String(e));
          return r.ok ? r.value : Promise.reject(r.error);
        },
      );
    },
    transformCallback(fn, once) {
      const id = nextId++;
      callbacks.set(id, { fn, once: !!once });
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
    runCallback(id, data) {
      const c = callbacks.get(id);
      if (!c) return;
      if (c.once) callbacks.delete(id);
      c.fn(data);
    },
    // Several runs at once, as the native side sends what queued up while the page was busy: each
    // runs whatever the others do, and the first failure is raised after all have run.
    runCallbacks(calls) {
      let failed = false;
      let failure;
      for (const [id, data] of calls) {
        try {
          internals.runCallback(id, data);
        } catch (e) {
          if (!failed) failure = e;
          failed = true;
        }
      }
      if (failed) throw failure;
    },
    convertFileSrc(path) {
      return "@ASSET@://localhost/" + encodeURIComponent(path);
    },
    metadata: { currentWindow: { label: "main" }, currentWebview: { label: "main", windowLabel: "main" } },
  };
  Object.defineProperty(window, "__MARROWBY_INTERNALS__", { value: Object.freeze(internals) });

  // Links that would open a new window (target _blank, or Ctrl/Shift click) with a web, mail or
  // telephone address go to the desktop's default handler instead.
  if ("@INTERCEPT@" === "true") {
    document.addEventListener(
      "click",
      (e) => {
        if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
        const a = e.target && e.target.closest ? e.target.closest("a") : null;
        if (!a || !a.href) return;
        let url;
        try {
          url = new URL(a.href);
        } catch (_) {
          return;
        }
        if (!["http:", "https:", "mailto:", "tel:"].includes(url.protocol)) return;
        if (a.target !== "_blank" && !e.ctrlKey && !e.shiftKey) return;
        e.preventDefault();
        internals.invoke("plugin:opener|open_url", { url: url.href });
      },
      true,
    );
  }
})();
