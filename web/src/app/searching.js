// The search screen: queries, the index's status, building and deleting it.

import { errorText, failure } from "./format.js";
import { INDEX, finishJob, isRunning, startJob } from "./jobs.js";
import { hitTarget, searchArgs } from "./search.js";

export function searchActions(ctx) {
  const { cmd } = ctx;
  const setS = (part) => ctx.set((s) => ({ search: { ...s.search, ...part } }));

  return {
    setSearch: (part) => setS(part),

    async runSearch() {
      const { query, course, sources } = ctx.get().search;
      if (!query.trim()) {
        setS({ hits: [], state: "idle", error: "" });
        return;
      }
      if (sources.length === 0) {
        setS({ hits: [], state: "error", error: "Tick at least one kind of passage to search." });
        return;
      }
      setS({ state: "loading", error: "" });
      try {
        const hits = await cmd.searchHybrid(searchArgs({ query, course, sources }));
        setS({ hits, state: "loaded", lastQuery: query });
      } catch (e) {
        setS({ hits: [], state: "error", error: failure("search the library", e) });
      }
    },

    async loadIndexStatus() {
      try {
        setS({ status: await cmd.searchIndexStatus(), statusError: "" });
      } catch (e) {
        setS({ status: null, statusError: failure("read the state of the search index", e) });
      }
    },

    // Runs until the whole library is indexed; progress arrives as events.
    async buildIndex() {
      if (isRunning(ctx.get().jobs[INDEX])) return;
      ctx.setJobs((jobs) => startJob(jobs, INDEX, { kind: INDEX, title: "Building the search index", unit: "sessions" }));
      try {
        const status = await cmd.buildSearchIndex();
        ctx.setJobs((jobs) => finishJob(jobs, INDEX, "done"));
        setS({ status, statusError: "" });
        ctx.report("The search index is up to date", "ok");
      } catch (e) {
        ctx.setJobs((jobs) => finishJob(jobs, INDEX, "failed", errorText(e)));
        ctx.fail("build the search index", e);
      }
    },

    async deleteIndex() {
      try {
        await cmd.deleteSearchIndex();
        ctx.report("The search index was deleted", "ok");
      } catch (e) {
        ctx.fail("delete the search index", e);
      }
      await ctx.actions.loadIndexStatus();
    },

    // Opens the hit's session at its slide or its time.
    async openHit(hit) {
      const t = hitTarget(hit);
      const open = ctx.get().session;
      const target = { documentId: t.documentId, page: t.page, timeMs: t.timeMs };
      if (open && open.course === t.course && open.sessionId === t.sessionId) {
        ctx.actions.go("session");
        if (t.documentId && t.page) await ctx.actions.showPage(t.documentId, t.page);
        if (t.timeMs != null) await ctx.actions.seek(t.timeMs);
        return true;
      }
      return ctx.actions.openSession(t.course, t.sessionId, target);
    },
  };
}
