// Settings: assistant connectors, sign-in, updates, version, the converters the import uses, and
// the slide-text backfill.

import { deckTextSaid, readEveryDeck } from "./decktext.js";
import { errorText, inWords } from "./format.js";
import { finishJob, startJob, updateJob } from "./jobs.js";

// One page read by OCR from a rendering of its own at the reading resolution, as a shown page is.
async function readPageByOcr(pdf, n, told) {
  const [{ renderForReading }, { recognize }] = await Promise.all([import("./pdfviewer.js"), import("./ocr.js")]);
  const canvas = await renderForReading(pdf, n);
  try {
    const { text } = await recognize(canvas, (m) => {
      if (m?.status === "recognizing text") told?.(Number(m.progress) || 0);
    });
    return text;
  } finally {
    canvas.width = canvas.height = 0;
  }
}

export const BACKFILL_JOB = "backfill";

export function settingsActions(ctx) {
  const { cmd } = ctx;
  const setS = (part) => ctx.set((s) => ({ settings: { ...s.settings, ...part } }));

  return {
    setSignin: (signin) => setS({ signin }),

    async loadSettings(shell) {
      const [version, libreoffice, xfa] = await Promise.allSettled([shell.version(), cmd.libreofficeAvailable(), cmd.xfaFlattenerAvailable()]);
      setS({
        version: version.status === "fulfilled" ? version.value : `unknown (${errorText(version.reason)})`,
        libreoffice: libreoffice.status === "fulfilled" ? libreoffice.value : null,
        xfa: xfa.status === "fulfilled" ? xfa.value : null,
      });
      await ctx.actions.loadHosts();
    },

    async loadHosts() {
      setS({ hostsState: "loading" });
      try {
        setS({ hosts: await cmd.detectMcpHosts(), hostsState: "loaded" });
      } catch (e) {
        setS({ hostsState: "error" });
        ctx.fail("look for assistants", e);
      }
    },

    async installConnector(host) {
      try {
        const path = await cmd.installMcpConnector(host.id);
        ctx.report(`Marrowby was added to ${host.name} (${path}); restart ${host.name} to use it`, "ok");
      } catch (e) {
        ctx.fail(`add Marrowby to ${host.name}`, e);
      }
      await ctx.actions.loadHosts();
    },

    async uninstallConnector(host) {
      try {
        await cmd.uninstallMcpConnector(host.id);
        ctx.report(`Marrowby was removed from ${host.name}`, "ok");
      } catch (e) {
        ctx.fail(`remove Marrowby from ${host.name}`, e);
      }
      await ctx.actions.loadHosts();
    },

    async checkUpdate(check) {
      setS({ update: { state: "checking" } });
      try {
        const u = await check();
        setS({ update: u ? { state: "available", update: u } : { state: "none" } });
      } catch (e) {
        setS({ update: { state: "error", message: inWords(errorText(e)) } });
      }
    },

    async installUpdate() {
      const u = ctx.get().settings.update?.update;
      if (!u) return;
      setS({ update: { state: "installing", update: u } });
      try {
        await u.downloadAndInstall();
        setS({ update: { state: "installed", update: u } });
      } catch (e) {
        setS({ update: { state: "refused", message: inWords(errorText(e)), update: u } });
      }
    },

    // The text layers by the core, then every page still without text by OCR, as a shown page is
    // read; progress by pages of the deck being read.
    async backfillSlideText() {
      ctx.setJobs((jobs) => startJob(jobs, BACKFILL_JOB, { kind: BACKFILL_JOB, title: "Reading the text of every slide deck" }));
      try {
        const report = await cmd.backfillSlideText();
        const root = ctx.get().root ?? (await cmd.rootDir());
        const ocr = await readEveryDeck({
          root,
          files: ctx.files,
          listCourses: () => cmd.listCourses(),
          listSessions: (course) => cmd.listSessions(course),
          openPdf: async (bytes) => (await import("./pdfviewer.js")).openPdf(bytes),
          readPage: (pdf, n, told) => readPageByOcr(pdf, n, told),
          persist: async ({ course, sessionId, documentId, page, text }) => {
            await cmd.persistSlideOcr(documentId, page, text, { course, sessionId });
            // The open session's slide text, as the slides show it, takes the page at once.
            const s = ctx.get().session;
            if (s && s.course === course && s.sessionId === sessionId && s.sidecars?.[documentId])
              ctx.set((x) => {
                if (!x.session || x.session.dir !== s.dir) return null;
                const pages = (x.session.sidecars[documentId] || []).filter((p) => p.index !== page);
                pages.push({ index: page, text: String(text).trim() });
                pages.sort((a, b) => a.index - b.index);
                return { session: { ...x.session, sidecars: { ...x.session.sidecars, [documentId]: pages } } };
              });
          },
          onLook: ({ at, decks }) =>
            ctx.setJobs((jobs) => updateJob(jobs, BACKFILL_JOB, { unit: "", done: 0, total: 0, title: `Reading the text of every slide deck: deck ${at} of ${decks}` })),
          onProgress: ({ deck, page, done, total }) =>
            ctx.setJobs((jobs) => updateJob(jobs, BACKFILL_JOB, { unit: "pages", done: Math.floor(done), total, title: `Reading the text of every slide deck: ${deck}, page ${page}` })),
        });
        ctx.setJobs((jobs) =>
          updateJob(finishJob(jobs, BACKFILL_JOB, ocr.failures.length ? "failed" : "done", ocr.failures.length ? `${ocr.failures.length} could not be read whole` : ""), BACKFILL_JOB, {
            title: "Reading the text of every slide deck",
            unit: "",
          }),
        );
        setS({ backfill: { ...report, ocr } });
        ctx.report(deckTextSaid(report, ocr), ocr.failures.length || report.failures.length ? "warn" : "ok");
      } catch (e) {
        ctx.setJobs((jobs) => finishJob(jobs, BACKFILL_JOB, "failed", inWords(errorText(e))));
        ctx.fail("read the slide text", e);
      }
    },

    async openAllowedPage(url) {
      try {
        await cmd.openExternalUrl(url);
      } catch (e) {
        ctx.fail("open the page", e);
      }
    },
  };
}
