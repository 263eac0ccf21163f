// The main window as the page may see it: queries only (and the maximize toggle of the title bar).
import { invoke } from "./core.js";

const call = (cmd) => (label) => invoke(`plugin:window|${cmd}`, { label });

const QUERIES = [
  "activity_name", "get_all_windows", "inner_position", "inner_size", "is_always_on_top", "is_closable",
  "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
  "is_minimizable", "is_minimized", "is_resizable", "is_visible", "outer_position", "outer_size",
  "scale_factor", "scene_identifier", "theme", "title",
];

const camel = (s) => s.replace(/_([a-z])/g, (_, c) => c.toUpperCase());

export function getCurrentWindow() {
  const label = "main";
  const w = { label };
  for (const q of QUERIES) w[camel(q)] = () => call(q)(label);
  return w;
}
