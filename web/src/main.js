// The page: mounts the application into #root once the shell's interface is there.
import "./style.css";
import { h, render } from "preact";
import { convertFileSrc, invoke, isShell } from "./shell/core.js";
import { getVersion } from "./shell/app.js";
import { listen } from "./shell/event.js";
import { checkUpdate, clerk, openDialog, readDir, readTextFile, writeFile } from "./shell/plugins.js";
import { createApp } from "./app/app.js";
import { createFiles } from "./app/files.js";
import { createSignin } from "./app/signin.js";
import { App } from "./app/ui/App.jsx";

const root = document.getElementById("root");

if (!isShell()) {
  root.textContent = "This page runs inside the Marrowby window.";
} else {
  const shell = { version: getVersion, checkUpdate };
  let app;
  const signin = createSignin(clerk, (state) => app.store.set((s) => ({ settings: { ...s.settings, signin: state } })));
  app = createApp({
    invoke,
    listen,
    files: createFiles(convertFileSrc, (url, init) => fetch(url, init)),
    dialog: openDialog,
    fs: { readTextFile, writeFile, readDir },
    signin,
    serviceUrl: __SERVICE_URL__,
    storage: (() => {
      try {
        return window.localStorage;
      } catch {
        return null;
      }
    })(),
  });
  render(h(App, { app, shell }), root);
  document.body.dataset.shell = "ready";
  app.start();
}
