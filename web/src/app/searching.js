// The search screen: queries, the index's status, building and deleting it.

import { errorText, failure, inWords, sessionTitle } from "./format.js";
import { INDEX, finishJob, isRunning, startJob } from "./jobs.js";
import { hitTarget, plainWords, searchArgs } from "./search.js";

// The search's own text for an index that was never built (it names no control of this page).
const NOT_BUILT = /^index not built\b/;

const UP_TO_DATE = "The search index is up to date";
const PENDING = "The search index takes in the latest changes in a few seconds";

export function searchActions(ctx) {
  const { cmd } = ctx;
  const setS = (part) => ctx.set((s) => ({ search: { ...s.search, ...part } }));
  let timer = null;
  // Whether a click asked for the rebuild running or next (its outcome is then always said).
  let asked = false;
  // What the index said last on the status line: a background rebuild replaces only that (or
  // nothing), never the word on something else.
  let said = null;
  const ownsStatus = () => {
    const now = ctx.get().status;
    return now === said || !now.text;
  };
  const say = (text, kind) => {
    ctx.report(text, kind);
    said = ctx.get().status;
  };
  // The failure of the program's own update said last on the status line, until the index has
  // caught up (then the line says so) or something else is said there.
  let failed = null;
  // How many sessions the index lags behind, as the program last said (it follows the library
  // and takes in what changed once the library is quiet).
  let behind = 0;
  // Searches answered out of order are not shown over a later one's answer.
  let searches = 0;
  // Whether the index's job shown is the program's own update of the library's changes, which
  // the program's next word ends: an update that had nothing left to do, or that other work on the
  // index kept from running, sends no progress to end it.
  let following = false;

  // The whole library on a click; after a change and at start only the sessions whose files
  // changed (the command rebuilds the whole index itself where it must: none yet, an earlier
  // version's). An update that fails says so, and the whole rebuild follows.
  // `quiet`: the update of the start, which says only a failure.
  async function rebuild(whole = true, quiet = false) {
    following = false;
    const tell = asked || (!quiet && ownsStatus());
    asked = false;
    const title = whole ? "Building the search index" : "Updating the search index";
    ctx.setJobs((jobs) => startJob(jobs, INDEX, { kind: INDEX, title, unit: "sessions" }));
    // Its progress names each session it reads by folder: the lecture's name is shown instead.
    if (!quiet) namesOf(ctx.get().library.courses);
    let what = whole ? "build the search index" : "bring the search index up to date";
    try {
      let status;
      if (whole) {
        status = await cmd.buildSearchIndex();
      } else {
        try {
          status = await cmd.updateSearchIndex();
        } catch (e) {
          if (/already in progress/.test(errorText(e))) throw e;
          if (ownsStatus()) say(`${failure("update the search index", e)}; it is rebuilt whole instead.`, "warn");
          what = "build the search index";
          status = await cmd.buildSearchIndex();
        }
      }
      ctx.setJobs((jobs) => finishJob(jobs, INDEX, "done"));
      setS({ status, statusError: "" });
      if (tell || asked || (!quiet && ownsStatus())) say(behind > 0 ? PENDING : UP_TO_DATE, behind > 0 ? "info" : "ok");
    } catch (e) {
      ctx.setJobs((jobs) => finishJob(jobs, INDEX, "failed", inWords(errorText(e))));
      ctx.fail(what, e);
      said = null;
    } finally {
      asked = false;
    }
  }

  // The names of the hits' sessions, by course and folder: a hit shows the lecture's name. Gives
  // the hits without those of sessions that are no longer there (an index not yet rebuilt after a
  // delete still holds them); a course that cannot be listed keeps its hits.
  async function loadNames(hits) {
    const courses = [...new Set(hits.map((h) => h.course))];
    const listed = await namesOf(courses);
    const { names } = ctx.get().search;
    return hits.filter((h) => !listed.has(h.course) || Object.hasOwn(names[h.course], h.session_id));
  }

  // Lists the courses' sessions into the names; gives the courses that could be listed.
  async function namesOf(courses) {
    const names = { ...ctx.get().search.names };
    const listed = new Set();
    await Promise.all(
      courses.map(async (course) => {
        try {
          const sessions = await cmd.listSessions(course);
          names[course] = Object.fromEntries(sessions.map((m) => [m.session_id, sessionTitle(m)]));
          listed.add(course);
        } catch {
          // the hit shows the folder's name instead
        }
      }),
    );
    setS({ names: { ...ctx.get().search.names, ...names } });
    return listed;
  }

  return {
    setSearch(part) {
      setS(part);
      if (part.sources) ctx.keepSources(part.sources);
    },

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
      const mine = ++searches;
      const latest = () => mine === searches;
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
            if (latest()) setS({ hits: [], state: "loaded", lastQuery: query, asWords: "" });
            return;
          }
          hits = await cmd.searchHybrid({ ...args, query: asWords });
        }
      } catch (e) {
        if (!latest()) return;
        if (NOT_BUILT.test(errorText(e))) {
          setS({ hits: [], state: "not-built", error: "", lastQuery: query, asWords: "" });
          return;
        }
        setS({ hits: [], state: "error", error: failure("search the library", e), asWords: "" });
        return;
      }
      if (hits.length) hits = await loadNames(hits);
      if (latest()) setS({ hits, state: "loaded", lastQuery: query, asWords });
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
    // Asked for while one runs, its outcome is said on the status line when it ends.
    async buildIndex() {
      asked = true;
      if (isRunning(ctx.get().jobs[INDEX])) return;
      await rebuild();
    },

    // The program's news of the library, whoever changed it: a listing that changed is listed
    // again; the index's lag and its update, which the program runs once the library is quiet,
    // are said on the status line where nothing else is said.
    async onLibraryNews(news) {
      // Another program holds the library folder now at the path: the follower takes nothing in
      // there, and nothing of it is listed (the status line says why).
      if (news?.held_back) return;
      if (following && !news?.updating && !news?.error) {
        following = false;
        ctx.setJobs((jobs) => (isRunning(jobs[INDEX]) ? finishJob(jobs, INDEX, "done") : jobs));
      }
      const was = behind;
      behind = Number(news?.behind) || 0;
      setS({ behind });
      if (news?.error) {
        ctx.setJobs((jobs) => finishJob(jobs, INDEX, "failed", inWords(String(news.error))));
        ctx.fail("bring the search index up to date", news.error);
        said = null;
        failed = ctx.get().status;
        // A damaged index, say: the panel tells what the index is now.
        ctx.actions.loadIndexStatus();
      } else if (news?.updating) {
        following = true;
        ctx.setJobs((jobs) => startJob(jobs, INDEX, { kind: INDEX, title: "Updating the search index", unit: "sessions" }));
        namesOf(ctx.get().library.courses);
      } else if (behind === 0 && failed && ctx.get().status === failed) {
        // Caught up after the failure: it is over, and the line says so.
        failed = null;
        say(UP_TO_DATE, "ok");
        ctx.actions.loadIndexStatus();
      } else if (behind > 0 && was === 0 && ownsStatus() && ctx.get().status.kind !== "error") {
        say(PENDING, "info");
      } else if (behind === 0 && was > 0 && ownsStatus() && said?.text === PENDING) {
        say(UP_TO_DATE, "ok");
        ctx.actions.loadIndexStatus();
      }
      if (news?.listing) await ctx.actions.loadCourses();
      await ctx.actions.followLibrary?.(news);
    },

    // At start: whatever changed while the program was closed (a note written just before it
    // closed, a library synced from elsewhere, an edit of a file) is taken in now.
    async updateIndexAtStart() {
      if (isRunning(ctx.get().jobs[INDEX])) return;
      await rebuild(false, true);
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

    // Opens the hit's session at its slide or its time (in the take that holds it).
    async openHit(hit) {
      const t = hitTarget(hit);
      const open = ctx.get().session;
      const target = { documentId: t.documentId, page: t.page, timeMs: t.timeMs, hit };
      if (open && open.course === t.course && open.sessionId === t.sessionId) {
        ctx.actions.go("session");
        await ctx.actions.showTarget(target);
        return true;
      }
      return ctx.actions.openSession(t.course, t.sessionId, target);
    },
  };
}
