// The search screen: queries, the index's status, building and deleting it.

import { errorText, failure, inWords, sessionTitle } from "./format.js";
import { INDEX, finishJob, isRunning, startJob } from "./jobs.js";
import { hitTarget, plainWords, searchArgs } from "./search.js";

// The search's own text for an index that was never built (it names no control of this page).
const NOT_BUILT = /^index not built\b/;

export function searchActions(ctx) {
  const { cmd } = ctx;
  const setS = (part) => ctx.set((s) => ({ search: { ...s.search, ...part } }));

  // The names of the hits' sessions, by course and folder: a hit shows the lecture's name.
  async function loadNames(hits) {
    const courses = [...new Set(hits.map((h) => h.course))];
    const names = { ...ctx.get().search.names };
    await Promise.all(
      courses.map(async (course) => {
        try {
          const sessions = await cmd.listSessions(course);
          names[course] = Object.fromEntries(sessions.map((m) => [m.session_id, sessionTitle(m)]));
        } catch {
          // the hit shows the folder's name instead
        }
      }),
    );
    setS({ names });
  }

  return {
    setSearch: (part) => setS(part),

    // The query as typed: with the query syntax when it parses, else (an unclosed quote, a colon
    // after a word, a dangling AND) as the words it holds.
    async runSearch() {
      const { query, course, sources } = ctx.get().search;
      if (!query.trim()) {
        setS({ hits: [], state: "idle", error: "", asWords: "" });
        return;
      }
      if (sources.length === 0) {
        setS({ hits: [], state: "error", error: "Tick at least one kind of passage to search." });
        return;
      }
      setS({ state: "loading", error: "" });
      const args = searchArgs({ query, course, sources });
      let hits;
      let asWords = "";
      try {
        try {
          hits = await cmd.searchHybrid(args);
        } catch (e) {
          if (!errorText(e).startsWith("parse query: ")) throw e;
          asWords = plainWords(query);
          if (!asWords) {
            setS({ hits: [], state: "loaded", lastQuery: query, asWords: "" });
            return;
          }
          hits = await cmd.searchHybrid({ ...args, query: asWords });
        }
      } catch (e) {
        if (NOT_BUILT.test(errorText(e))) {
          setS({ hits: [], state: "not-built", error: "", lastQuery: query, asWords: "" });
          return;
        }
        setS({ hits: [], state: "error", error: failure("search the library", e), asWords: "" });
        return;
      }
      if (hits.length) await loadNames(hits);
      setS({ hits, state: "loaded", lastQuery: query, asWords });
    },

    async loadIndexStatus() {
      try {
        setS({ status: await cmd.searchIndexStatus(), statusError: "" });
      } catch (e) {
        setS({ status: null, statusError: failure("read the state of the search index", e) });
      }
    },

    // Runs until the whole library is indexed; progress arrives as events. The library can be
    // used meanwhile: a take, its markers and searches (which answer from the index as it was).
    async buildIndex() {
      if (isRunning(ctx.get().jobs[INDEX])) return;
      const startedAt = ctx.now();
      ctx.setJobs((jobs) => startJob(jobs, INDEX, { kind: INDEX, title: "Building the search index", unit: "sessions" }));
      try {
        const status = await cmd.buildSearchIndex();
        ctx.setJobs((jobs) => finishJob(jobs, INDEX, "done"));
        setS({ status, statusError: "", buildStartedAt: startedAt });
        ctx.report("The search index is up to date", "ok");
      } catch (e) {
        ctx.setJobs((jobs) => finishJob(jobs, INDEX, "failed", inWords(errorText(e))));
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
