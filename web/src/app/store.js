// A small observable store: one state object, replaced (never mutated) on every change.

export function createStore(initial) {
  let state = initial;
  const listeners = new Set();
  return {
    get: () => state,
    // `change` is a partial state or a function of the state returning one.
    set(change) {
      const part = typeof change === "function" ? change(state) : change;
      if (!part) return;
      state = { ...state, ...part };
      for (const l of [...listeners]) l(state);
    },
    subscribe(fn) {
      listeners.add(fn);
      return () => listeners.delete(fn);
    },
  };
}
