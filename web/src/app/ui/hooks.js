// Components read the store through `useApp(selector)` and re-render when what they read changes.
import { createContext } from "preact";
import { useContext, useEffect, useReducer, useRef } from "preact/hooks";
import { formatDuration } from "../format.js";

export const AppContext = createContext(null);

export function useActions() {
  return useContext(AppContext).actions;
}

export function useApp(select) {
  const { store } = useContext(AppContext);
  const [, rerender] = useReducer((n) => n + 1, 0);
  const selected = useRef();
  selected.current = select(store.get());
  // The store tells every change to each reader before the screen is drawn again, so a reader
  // whose part of the state is gone (a session screen's, once the session is closed) may find
  // nothing to select: it is drawn again (or taken away with its screen) rather than failing the
  // change that is being made.
  useEffect(
    () =>
      store.subscribe((state) => {
        let now;
        try {
          now = select(state);
        } catch {
          rerender();
          return;
        }
        if (now !== selected.current) rerender();
      }),
    [store],
  );
  return selected.current;
}

// Runs `fn` now and then every `ms` while mounted.
export function useInterval(fn, ms) {
  const saved = useRef(fn);
  saved.current = fn;
  useEffect(() => {
    const id = setInterval(() => saved.current(), ms);
    return () => clearInterval(id);
  }, [ms]);
}

// How long ago `since` (the page's clock) was, in words, counted up every second; "" without it.
export function useElapsed(since) {
  const { ctx } = useContext(AppContext);
  const [, tick] = useReducer((n) => n + 1, 0);
  useEffect(() => {
    if (since == null) return undefined;
    const id = setInterval(tick, 1000);
    return () => clearInterval(id);
  }, [since]);
  const now = ctx?.now ? ctx.now() : Date.now();
  return since == null ? "" : formatDuration(Math.max(0, now - since));
}

// A ref that puts the keyboard focus into its element when the element appears (the autofocus
// attribute only works once per page, not in dialogs that come and go). Stable, so it runs once.
export function focusOnMount(el) {
  if (el) el.focus();
}
