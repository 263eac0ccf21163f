// Settings: assistants that can use the library, sign-in, updates and version, the converters
// document import relies on, and reading the slide text of every deck.
import { useContext, useEffect, useState } from "preact/hooks";
import { deckTextSummary } from "../decktext.js";
import { counted, errorText } from "../format.js";
import { isRunning, jobLine } from "../jobs.js";
import { BACKFILL_JOB } from "../settings.js";
import { AppContext, useActions, useApp } from "./hooks.js";

const LIBREOFFICE_PAGE = "https://www.libreoffice.org/download/";
const ACROBAT_PAGE = "https://www.adobe.com/acrobat/online/sign-pdf.html";

function Host({ host }) {
  const actions = useActions();
  const [copied, setCopied] = useState("");
  return (
    <li class="host">
      <div class="host-head">
        <strong>{host.name}</strong>
        <span class={host.installed ? "badge ok" : "badge"}>{host.installed ? "installed" : "not found"}</span>
        {host.connector_installed ? <span class="badge ok">Marrowby connected</span> : null}
      </div>
      {host.config_path ? <div class="muted path">{host.config_path}</div> : null}
      {host.auto_install_supported ? (
        <div class="row">
          {host.connector_installed ? (
            <button type="button" onClick={() => actions.uninstallConnector(host)}>
              Remove Marrowby
            </button>
          ) : (
            <button type="button" onClick={() => actions.installConnector(host)}>
              Connect Marrowby
            </button>
          )}
        </div>
      ) : host.setup_steps.length ? (
        <div>
          <ol class="steps">
            {host.setup_steps.map((s) => (
              <li key={s}>{s}</li>
            ))}
          </ol>
          {host.setup_command ? (
            <div class="row">
              <code>{host.setup_command}</code>
              <button
                type="button"
                onClick={() =>
                  navigator.clipboard.writeText(host.setup_command).then(
                    () => setCopied("Copied"),
                    (e) => setCopied(`Copy failed: ${errorText(e)} — select the command and copy it by hand`),
                  )
                }
              >
                Copy
              </button>
              <span class="muted">{copied}</span>
            </div>
          ) : null}
        </div>
      ) : (
        <p class="muted">This assistant does not take connectors that Marrowby can set up.</p>
      )}
    </li>
  );
}

function Assistants() {
  const actions = useActions();
  const { hosts, hostsState } = useApp((s) => s.settings);
  return (
    <section class="panel" aria-label="Assistants">
      <h3>AI assistants</h3>
      <p class="muted">Connected assistants can read your lectures (read only) through the marrowby-mcp server.</p>
      <ul class="hosts">
        {hosts.map((h) => (
          <Host key={h.id} host={h} />
        ))}
      </ul>
      <button type="button" onClick={() => actions.loadHosts()} disabled={hostsState === "loading"}>
        Look again
      </button>
    </section>
  );
}

function SignIn() {
  const signin = useContext(AppContext).ctx.signin;
  const state = useApp((s) => s.settings.signin);
  const actions = useActions();
  const [problem, setProblem] = useState("");
  const [available, setAvailable] = useState(null);
  const [identifier, setIdentifier] = useState("");
  const [password, setPassword] = useState("");
  const [code, setCode] = useState("");
  const [codeStep, setCodeStep] = useState(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    signin
      .state()
      .then((s) => {
        setAvailable(true);
        actions.setSignin(s);
      })
      .catch((e) => {
        setAvailable(false);
        setProblem(errorText(e));
      });
  }, []);
  const run = async (fn) => {
    setBusy(true);
    setProblem("");
    try {
      await fn();
    } catch (e) {
      setProblem(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <section class="panel" aria-label="Sign-in">
      <h3>Sign-in</h3>
      <p class="muted">Signing in lets the hosted service transcribe your recordings.</p>
      {available === null ? <p class="muted">Looking…</p> : null}
      {available === false ? <p class="muted">Sign-in is not available: {problem}</p> : null}
      {available && state?.signedIn ? (
        <p>
          Signed in as {state.email}{" "}
          <button type="button" onClick={() => run(() => signin.signOut())} disabled={busy}>
            Sign out
          </button>
        </p>
      ) : null}
      {available && !state?.signedIn ? (
        <form
          class="signin"
          onSubmit={(e) => {
            e.preventDefault();
            run(async () => {
              if (codeStep) await codeStep(code);
              else if (password) await signin.withPassword(identifier, password);
              else {
                const next = await signin.withEmailCode(identifier);
                setCodeStep(() => next);
              }
            });
          }}
        >
          <label>
            E-mail
            <input type="email" autocomplete="username" value={identifier} onInput={(e) => setIdentifier(e.currentTarget.value)} required />
          </label>
          {codeStep ? (
            <label>
              Code from the e-mail
              <input inputMode="numeric" autocomplete="one-time-code" value={code} onInput={(e) => setCode(e.currentTarget.value)} required />
            </label>
          ) : (
            <label>
              Password (leave empty to get a code by e-mail)
              <input type="password" autocomplete="current-password" value={password} onInput={(e) => setPassword(e.currentTarget.value)} />
            </label>
          )}
          <button type="submit" disabled={busy}>
            {codeStep ? "Sign in with the code" : password ? "Sign in" : "Send me a code"}
          </button>
        </form>
      ) : null}
      {available && problem ? <p class="error">{problem}</p> : null}
    </section>
  );
}

function About() {
  const actions = useActions();
  const shell = useContext(AppContext).shell;
  const { version, update, libreoffice, xfa, backfill } = useApp((s) => s.settings);
  const root = useApp((s) => s.root);
  const job = useApp((s) => s.jobs[BACKFILL_JOB]);
  return (
    <>
      <section class="panel" aria-label="About">
        <h3>Marrowby {version}</h3>
        {root ? (
          <p>
            Library folder: <code>{root}</code>{" "}
            <button type="button" class="link" onClick={() => actions.revealPath(root)}>
              Reveal
            </button>
          </p>
        ) : null}
        <div class="row">
          <button type="button" onClick={() => actions.checkUpdate(shell.checkUpdate)} disabled={update?.state === "checking" || update?.state === "installing"}>
            Check for updates
          </button>
          {update?.state === "checking" ? <span class="muted">Checking…</span> : null}
          {update?.state === "none" ? <span>No update: this is the latest version.</span> : null}
          {update?.state === "error" ? <span class="error">Couldn't check for updates: {update.message}</span> : null}
          {update?.state === "refused" ? (
            <span class="error">
              Couldn't install the update: {update.message}
            </span>
          ) : null}
          {update?.state === "available" ? (
            <span>
              Version {update.update.version} is available.{" "}
              <button type="button" onClick={() => actions.installUpdate()}>
                Download and install
              </button>
            </span>
          ) : null}
          {update?.state === "installing" ? <span class="muted">Downloading and checking the update…</span> : null}
          {update?.state === "installed" ? <span>The update is installed; restart Marrowby to use it.</span> : null}
        </div>
      </section>
      <section class="panel" aria-label="Documents">
        <h3>Documents</h3>
        <p>
          Slide decks (PowerPoint, OpenDocument, Keynote) are converted with LibreOffice:{" "}
          {libreoffice == null ? "…" : libreoffice ? "found" : "not found"}
          {libreoffice === false ? (
            <button type="button" class="link" onClick={() => actions.openAllowedPage(LIBREOFFICE_PAGE)}>
              Get LibreOffice
            </button>
          ) : null}
        </p>
        <p>
          PDF forms (XFA) are flattened with Adobe Acrobat: {xfa == null ? "…" : xfa ? "found" : "not found"}
          {xfa === false ? (
            <button type="button" class="link" onClick={() => actions.openAllowedPage(ACROBAT_PAGE)}>
              Adobe's online PDF tools
            </button>
          ) : null}
        </p>
        <div class="row">
          <button type="button" onClick={() => actions.backfillSlideText()} disabled={isRunning(job)}>
            Read the text of every slide deck
          </button>
          {job ? <span class={job.state === "failed" ? "error" : "muted"}>{jobLine(job)}</span> : null}
        </div>
        {backfill ? (
          <div>
            <p>
              {counted(backfill.sessions_scanned, "session")} looked at: {backfill.ocr ? deckTextSummary(backfill, backfill.ocr) : `${counted(backfill.sidecars_created, "deck")} read`}.
            </p>
            {backfill.failures.length || backfill.ocr?.failures.length ? (
              <ul class="error">
                {[...backfill.failures, ...(backfill.ocr?.failures ?? [])].map((f) => (
                  <li key={f}>{f}</li>
                ))}
              </ul>
            ) : null}
          </div>
        ) : null}
      </section>
    </>
  );
}

export function Settings() {
  const actions = useActions();
  const shell = useContext(AppContext).shell;
  useEffect(() => {
    actions.loadSettings(shell);
  }, []);
  return (
    <section class="settings-screen">
      <About />
      <SignIn />
      <Assistants />
    </section>
  );
}
