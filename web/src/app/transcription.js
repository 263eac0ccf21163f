// Transcription: the provider setting, the speech models, and the job that turns the open
// session's audio into transcript lines (on the device, or through the hosted service with the
// user's sign-in token).

import { errorText, inWords, sessionTitle } from "./format.js";
import { INDEX, TRANSCRIPTION, downloadId, finishJob, isRunning, startJob } from "./jobs.js";
import { shownTakeOf, takeHasTranscript, takeName, takesOf } from "./takes.js";

export const PROVIDERS = [
  { id: "whisper", label: "On this computer (Whisper)", hosted: false },
  { id: "deepgram", label: "Hosted service (Deepgram, needs sign-in)", hosted: true },
  { id: "openai", label: "OpenAI (not offered by the hosted service)", hosted: true },
];

const STATE_POLL_MS = 2000;
const FOLLOW_MS = 1000;
const RELEASE_POLL_MS = 50;
const RELEASE_TRIES = 100;

export function transcriptionActions(ctx) {
  const { cmd } = ctx;
  const setT = (part) => ctx.set((s) => ({ transcription: { ...s.transcription, ...part } }));
  let watching = false;

  // A job can end without a last event (a stop between two chunks); the slot tells.
  async function watchJob() {
    if (watching) return;
    watching = true;
    try {
      while (isRunning(ctx.get().jobs[TRANSCRIPTION])) {
        await new Promise((r) => setTimeout(r, STATE_POLL_MS));
        let backend;
        try {
          backend = await cmd.transcriptionState();
        } catch (e) {
          ctx.fail("read the transcription's state", e);
          break;
        }
        if (backend === null && isRunning(ctx.get().jobs[TRANSCRIPTION])) {
          ctx.setJobs((jobs) => finishJob(jobs, TRANSCRIPTION, "done"));
          await jobEnded();
        }
      }
    } finally {
      watching = false;
    }
  }

  // The open session's log read again while its transcription runs, so that the lines show as
  // they arrive: at most one read at a time and one a second, and one more after the last event.
  let reading = false;
  let again = false;
  let lastRead = 0;
  async function followTranscript() {
    if (reading) {
      again = true;
      return;
    }
    reading = true;
    try {
      do {
        again = false;
        const wait = lastRead + FOLLOW_MS - ctx.now();
        if (wait > 0) await new Promise((r) => setTimeout(r, wait));
        lastRead = ctx.now();
        const job = ctx.get().jobs[TRANSCRIPTION];
        const s = ctx.get().session;
        if (job && s && job.dir === s.dir) await ctx.actions.reloadEvents();
      } while (again);
    } finally {
      reading = false;
    }
  }

  // The program tells a job's last piece, or its failure, just before it lets the session go: the
  // end is told once it has, so that what the student does next with the session (delete it,
  // transcribe it again) is not refused as if the job still ran. At most a few seconds.
  async function released() {
    for (let i = 0; i < RELEASE_TRIES; i++) {
      try {
        if ((await cmd.transcriptionState()) == null) return;
      } catch {
        return;
      }
      await new Promise((r) => setTimeout(r, RELEASE_POLL_MS));
    }
  }

  async function jobEnded() {
    await released();
    const job = ctx.get().jobs[TRANSCRIPTION];
    const s = ctx.get().session;
    if (job && s && job.dir === s.dir) await ctx.actions.reloadEvents();
    if (job?.course) await ctx.actions.refreshDetails(job.course, job.sessionId);
    // A lecture deleted meanwhile took its job's line with it, and its word stays.
    if (job?.state === "done" && ctx.get().jobs[TRANSCRIPTION]) ctx.report(`Transcription of ${job.takeLabel ? `${job.takeLabel} of ` : ""}${job.sessionTitle || "the session"} finished`, "ok");
  }

  return {
    async loadTranscriptionSettings() {
      try {
        const settings = await cmd.getTranscriptionSettings();
        setT({ provider: settings.provider });
      } catch (e) {
        ctx.fail("read the transcription setting", e);
      }
    },

    async setProvider(provider) {
      try {
        await cmd.setTranscriptionProvider(provider);
        setT({ provider });
        ctx.report(`Transcription: ${PROVIDERS.find((p) => p.id === provider)?.label ?? provider}`, "ok");
      } catch (e) {
        ctx.fail("change the transcription setting", e);
      }
    },

    // The catalogue, and of each model on this computer the size of its file (`fileBytes`; the
    // catalogue's size is the download's, which a model copied in by hand need not have).
    async loadModels() {
      setT({ modelsState: "loading", modelsError: "" });
      let models;
      try {
        models = await cmd.listWhisperModels();
      } catch (e) {
        setT({ modelsState: "error", modelsError: inWords(errorText(e)) });
        ctx.fail("list the speech models", e);
        return;
      }
      const root = ctx.get().root;
      const sized = await Promise.all(
        models.map(async (m) => (m.downloaded && root ? { ...m, fileBytes: await ctx.files.size(`${root}/.models/${m.name}`) } : m)),
      );
      setT({ models: sized, modelsState: "loaded" });
    },

    // Runs until the whole file is in; progress arrives as events.
    async downloadModel(name) {
      const id = downloadId(name);
      ctx.setJobs((jobs) => startJob(jobs, id, { kind: "download", title: `Downloading ${name}`, model: name, unit: "bytes" }));
      try {
        await cmd.downloadWhisperModel(name);
        ctx.setJobs((jobs) => finishJob(jobs, id, "done"));
        ctx.report(`Downloaded ${name}`, "ok");
      } catch (e) {
        ctx.setJobs((jobs) => finishJob(jobs, id, "failed", inWords(errorText(e))));
        ctx.fail(`download ${name}`, e);
      }
      await ctx.actions.loadModels();
    },

    async deleteModel(name) {
      try {
        await cmd.deleteWhisperModel(name);
        ctx.report(`Deleted ${name}`, "ok");
      } catch (e) {
        ctx.fail(`delete ${name}`, e);
      }
      await ctx.actions.loadModels();
    },

    // Transcribes the take the session screen shows: the current one, or the earlier one chosen.
    async startTranscription() {
      const s = ctx.get().session;
      if (!s) return ctx.report("Open a session first.", "error");
      const what = transcribeTarget(s);
      if (what.take && !what.take.current && !what.take.file) {
        return ctx.report(`${what.name}: its recording is not in the session folder, so it cannot be transcribed.`, "error");
      }
      let provider = ctx.get().transcription.provider;
      if (!provider) {
        await ctx.actions.loadTranscriptionSettings();
        provider = ctx.get().transcription.provider || "whisper";
      }
      let token = null;
      let proxyUrl = null;
      if (provider !== "whisper") {
        proxyUrl = ctx.serviceUrl;
        try {
          token = ctx.signin ? await ctx.signin.token() : null;
        } catch (e) {
          return ctx.fail("get a sign-in token", e);
        }
      }
      // A lecture of one take asks for the current take, as every page before takes did.
      const choice = what.several ? { take: what.take.index + 1, file: what.take.current ? null : what.take.file } : null;
      try {
        await cmd.startTranscription(provider, token, proxyUrl, choice);
      } catch (e) {
        const text = errorText(e);
        const action = /No Whisper model found/.test(text) ? { label: "Open models", run: () => ctx.actions.go("transcription") } : null;
        return ctx.fail(`start the transcription${what.several ? ` of ${what.name}` : ""}`, e, action);
      }
      setT({ ran: true });
      const takeLabel = what.several ? what.name : "";
      ctx.setJobs((jobs) =>
        startJob(jobs, TRANSCRIPTION, {
          kind: TRANSCRIPTION,
          title: `Transcribing ${sessionTitle(s.meta)}${takeLabel ? `, ${takeLabel}` : ""}`,
          unit: "ms",
          dir: s.dir,
          course: s.course,
          sessionId: s.sessionId,
          sessionTitle: sessionTitle(s.meta),
          takeLabel,
          backend: provider,
        }),
      );
      ctx.report("Transcription started (you can go on working meanwhile)", "ok");
      watchJob();
    },

    // Waits for the piece of audio in hand (up to 30 seconds on the device).
    async stopTranscription() {
      ctx.report("Stopping the transcription after the piece in hand…", "busy");
      try {
        await cmd.stopTranscription();
        ctx.setJobs((jobs) => (isRunning(jobs[TRANSCRIPTION]) ? finishJob(jobs, TRANSCRIPTION, "stopped") : jobs));
        ctx.report("Transcription stopped", "ok");
      } catch (e) {
        ctx.fail("stop the transcription", e);
      }
      await jobEnded();
    },

    async checkTranscription() {
      try {
        const backend = await cmd.transcriptionState();
        if (backend && !isRunning(ctx.get().jobs[TRANSCRIPTION])) {
          setT({ ran: true });
          ctx.setJobs((jobs) => startJob(jobs, TRANSCRIPTION, { kind: TRANSCRIPTION, title: "Transcribing", unit: "ms", backend }));
          watchJob();
        }
      } catch (e) {
        ctx.fail("read the transcription's state", e);
      }
    },

    // The hosted job asks for a fresh token before each upload; a blank answer makes it use the
    // token it started with.
    async answerTokenRequest(nonce) {
      let token = "";
      try {
        token = (ctx.signin && (await ctx.signin.token())) || "";
      } catch (e) {
        ctx.fail("refresh the sign-in token", e);
      }
      try {
        await cmd.clerkTokenResponse(nonce, token);
      } catch (e) {
        ctx.fail("answer the transcription's token request", e);
      }
    },

    onJobEvent(name, payload) {
      if (name === "whisper-transcribe-error") {
        ctx.report(`Transcription failed: ${payload?.message ?? ""}`, "error");
        jobEnded();
      } else if (name === "whisper-transcribe-progress") {
        if (payload?.done) jobEnded();
        else followTranscript();
      } else if (name === "index-build-progress" && payload?.label === "done") {
        ctx.setJobs((jobs) => finishJob(jobs, INDEX, "done"));
      }
    },
  };
}

// What "Transcribe" acts on in the open session: the take shown, its name ("Take 2", with the
// import's file), whether the lecture has several takes (the button names the take then), and
// whether that take has a transcript already (a new one replaces it, so the page asks first).
export function transcribeTarget(session) {
  const take = session ? shownTakeOf(session) : null;
  const several = !!session && takesOf(session).length > 1;
  const name = take ? takeName(take) : "";
  const transcribed = !!take && takeHasTranscript(session.events ?? [], take);
  const label = `Transcribe${several ? ` ${name}` : ""}${transcribed ? " again" : ""}`;
  return { take, name, several, transcribed, label };
}

// What the empty Transcript tab says of the take shown.
export function noTranscriptText(session) {
  const { several, name, take, label } = transcribeTarget(session);
  if (!several) return "No transcript yet. Transcribe the recording to read it here.";
  if (take && !take.current && !take.file) return `${name} has no transcript, and its recording is not in the session folder to transcribe.`;
  return `${name} has no transcript yet. Press “${label}” to read it here.`;
}
