// Transcription: where it runs, the speech models on this computer, and the job running now.
import { useEffect, useState } from "preact/hooks";
import { PROVIDERS, transcribeTarget } from "../transcription.js";
import { TRANSCRIPTION, downloadId, isRunning, jobLine } from "../jobs.js";
import { formatBytes, percent } from "../format.js";
import { useActions, useApp } from "./hooks.js";
import { Confirm } from "./Confirm.jsx";

const MODELS_PAGE = "https://huggingface.co/ggerganov/whisper.cpp/tree/main";

function Models() {
  const actions = useActions();
  const { models, modelsState, modelsError } = useApp((s) => s.transcription);
  const jobs = useApp((s) => s.jobs);
  const [deleting, setDeleting] = useState(null);
  const anyDownload = Object.values(jobs).some((j) => j.kind === "download" && isRunning(j));
  return (
    <section class="panel" aria-label="Speech models">
      <h3>Speech models</h3>
      <p class="muted">
        On-device transcription needs one of these models; base.en is a good start.{" "}
        <button type="button" class="link" onClick={() => actions.openAllowedPage(MODELS_PAGE)}>
          About the models
        </button>
      </p>
      {modelsState === "error" ? <p class="error">{modelsError}</p> : null}
      <table class="models">
        <thead>
          <tr>
            <th>Model</th>
            <th>Size</th>
            <th>What it is</th>
            <th />
          </tr>
        </thead>
        <tbody>
          {models.map((m) => {
            const job = jobs[downloadId(m.name)];
            return (
              <tr key={m.name}>
                <td>{m.name}</td>
                <td>{m.downloaded && m.fileBytes != null ? formatBytes(m.fileBytes) : `${m.size_mb} MB`}</td>
                <td>
                  {m.description}
                  {m.in_use ? <span class="in-use"> · used by Transcribe</span> : null}
                  {job && job.state !== "done" ? (
                    <div class={job.state === "failed" ? "error" : "muted"}>
                      {jobLine(job)} {isRunning(job) ? <progress max="100" value={percent(job.done, job.total) ?? undefined} /> : null}
                    </div>
                  ) : null}
                </td>
                <td>
                  {m.catalogue === false ? (
                    <span class="muted">Put here by hand</span>
                  ) : m.downloaded ? (
                    <button type="button" class="danger" onClick={() => setDeleting(m.name)}>
                      Delete
                    </button>
                  ) : (
                    <button type="button" onClick={() => actions.downloadModel(m.name)} disabled={anyDownload}>
                      Download
                    </button>
                  )}
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
      {deleting ? (
        <Confirm
          title={`Delete ${deleting}?`}
          confirmLabel="Delete model"
          danger
          onCancel={() => setDeleting(null)}
          onConfirm={() => {
            const name = deleting;
            setDeleting(null);
            actions.deleteModel(name);
          }}
        >
          The model file is removed from this computer; it can be downloaded again.
        </Confirm>
      ) : null}
    </section>
  );
}

function Provider() {
  const actions = useActions();
  const provider = useApp((s) => s.transcription.provider);
  const signin = useApp((s) => s.settings.signin);
  const shown = PROVIDERS.filter((p) => p.id !== "openai" || provider === "openai");
  return (
    <section class="panel" aria-label="Where transcription runs">
      <h3>Where transcription runs</h3>
      <fieldset>
        {shown.map((p) => (
          <label key={p.id} class="block">
            <input type="radio" name="provider" checked={provider === p.id} onChange={() => actions.setProvider(p.id)} /> {p.label}
          </label>
        ))}
      </fieldset>
      {provider && provider !== "whisper" && !signin?.signedIn ? (
        <p class="muted">
          Hosted transcription needs you signed in.{" "}
          <button type="button" class="link" onClick={() => actions.go("settings")}>
            Sign in in Settings
          </button>
        </p>
      ) : null}
    </section>
  );
}

function CurrentJob() {
  const actions = useActions();
  const job = useApp((s) => s.jobs[TRANSCRIPTION]);
  const ran = useApp((s) => s.transcription.ran);
  // A finished job goes with its session when that is deleted.
  if (!job && ran) return <p class="muted">No transcription is running. The session last transcribed has been deleted. Open a session and press Transcribe.</p>;
  if (!job) return <p class="muted">No transcription has run since the window opened. Open a session and press Transcribe.</p>;
  return (
    <section class="panel" aria-label="Transcription job">
      <h3>Transcription</h3>
      <p class={job.state === "failed" ? "error" : ""}>{jobLine(job)}</p>
      {isRunning(job) ? (
        <>
          <progress max="100" value={percent(job.done, job.total) ?? undefined} />
          <button type="button" onClick={() => actions.stopTranscription()}>
            Stop
          </button>
        </>
      ) : null}
    </section>
  );
}

export function Transcription() {
  const actions = useActions();
  useEffect(() => {
    actions.loadTranscriptionSettings();
    actions.loadModels();
  }, []);
  return (
    <section class="transcription-screen">
      <CurrentJob />
      <Provider />
      <Models />
    </section>
  );
}

// The session screen's "Transcribe": it names the take it transcribes when the lecture has several,
// and asks before it transcribes a take again (the new transcript replaces the old one).
export function TranscriptionControl() {
  const actions = useActions();
  const job = useApp((s) => s.jobs[TRANSCRIPTION]);
  const session = useApp((s) => s.session);
  const [asking, setAsking] = useState(false);
  const mine = job && job.dir === session.dir;
  if (isRunning(job)) {
    return (
      <span class="transcribing">
        {mine ? jobLine(job) : "Another session is being transcribed"}
        <progress max="100" value={percent(job.done, job.total) ?? undefined} />
        <button type="button" onClick={() => actions.stopTranscription()}>
          Stop
        </button>
      </span>
    );
  }
  const what = transcribeTarget(session);
  const audio = what.take && !what.take.current ? !!what.take.file : !!session.audio?.exists;
  return (
    <span class="transcribing">
      <button
        type="button"
        onClick={() => (what.transcribed ? setAsking(true) : actions.startTranscription())}
        disabled={!audio}
        title={audio ? undefined : "Its recording is not in the session folder"}
      >
        {what.label}
      </button>
      {mine && job.state === "failed" ? <span class="error">Transcription failed: {job.message}</span> : null}
      {asking ? (
        <Confirm
          title={`Transcribe ${what.several ? what.name : "the recording"} again?`}
          confirmLabel="Transcribe again"
          onCancel={() => setAsking(false)}
          onConfirm={() => {
            setAsking(false);
            actions.startTranscription();
          }}
        >
          {what.several ? `${what.name} has` : "The recording has"} a transcript already. The new one replaces it in the Transcript tab, the
          search and the assistant's tools as its lines arrive.
        </Confirm>
      ) : null}
    </span>
  );
}
