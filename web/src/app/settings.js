// Settings: assistant connectors, sign-in, updates, version, the converters the import uses, and
// the slide-text backfill.

import { counted, errorText, inWords } from "./format.js";
import { finishJob, startJob } from "./jobs.js";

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

    async backfillSlideText() {
      ctx.setJobs((jobs) => startJob(jobs, BACKFILL_JOB, { kind: BACKFILL_JOB, title: "Reading the text of every slide deck" }));
      try {
        const report = await cmd.backfillSlideText();
        ctx.setJobs((jobs) => finishJob(jobs, BACKFILL_JOB, "done"));
        setS({ backfill: report });
        ctx.report(
          `Slide text: ${counted(report.sidecars_created, "deck")} read, ${report.sidecars_existing} already had it, ${report.failures.length} failed`,
          report.failures.length ? "warn" : "ok",
        );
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
