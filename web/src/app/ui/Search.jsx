// Search across the library: a query with course and source filters, the hits with their text and
// place, and the index that the search runs on.
import { useEffect } from "preact/hooks";
import { SOURCES, hitWhere, indexOutOfDate, indexSummary, markWords, plainWords } from "../search.js";
import { INDEX, isRunning, jobLine } from "../jobs.js";
import { percent } from "../format.js";
import { useActions, useApp, focusOnMount } from "./hooks.js";

// Whether the index is older than the library: an earlier version's, or behind what changed (as
// the program, which follows the library, says).
function useStale() {
  const { status, behind } = useApp((s) => s.search);
  return indexOutOfDate(status) || behind > 0;
}

function StaleNote() {
  const actions = useActions();
  const outOfDate = indexOutOfDate(useApp((s) => s.search.status));
  if (outOfDate) {
    return (
      <p class="warn stale">
        The search index was built by an earlier version of Marrowby and must be rebuilt: until then some words may not be found.{" "}
        <button type="button" onClick={() => actions.buildIndex()}>
          Rebuild now
        </button>
      </p>
    );
  }
  return (
    <p class="warn stale">
      The library has changed since the search index was built: searches find the changes already, and the index takes them in by itself once the library
      has been quiet for a few seconds.{" "}
      <button type="button" onClick={() => actions.buildIndex()}>
        Rebuild now
      </button>
    </p>
  );
}

function IndexPanel() {
  const actions = useActions();
  const { status, statusError, names } = useApp((s) => s.search);
  const job = useApp((s) => s.jobs[INDEX]);
  const building = isRunning(job);
  const stale = useStale();
  return (
    <section class="panel index-panel" aria-label="Search index">
      <h3>Search index</h3>
      {statusError ? <p class="error">{statusError}</p> : <p>{indexSummary(status)}</p>}
      {stale && !building ? <StaleNote /> : null}
      {job ? (
        <p class={job.state === "failed" ? "error" : "muted"}>
          {jobLine(job, names)} {building ? <progress max="100" value={percent(job.done, job.total) ?? undefined} /> : null}
        </p>
      ) : null}
      <div class="row">
        <button type="button" onClick={() => actions.buildIndex()} disabled={building}>
          {status?.built ? "Rebuild the index" : "Build the index"}
        </button>
        <button type="button" onClick={() => actions.deleteIndex()} disabled={building}>
          Delete the index
        </button>
      </div>
      {building ? (
        <p class="muted">
          {status?.built
            ? "While the index is rebuilt, searches answer for the library as it is. Recording and notes go on as usual."
            : "Searches wait until this first build of the index is done. Recording and notes go on as usual."}
        </p>
      ) : null}
    </section>
  );
}

function markedText(text, query) {
  return markWords(text ?? "", query).map((p, i) => (p.match ? <mark key={i}>{p.text}</mark> : p.text));
}

function Hit({ hit, query, names }) {
  const actions = useActions();
  const label = SOURCES.find((s) => s.id === hit.source)?.label ?? hit.source;
  return (
    <li>
      <button type="button" class="hit" onClick={() => actions.openHit(hit)}>
        <span class={`badge src-${hit.source}`}>{label}</span>
        <span class="where">{hitWhere(hit, names)}</span>
        <span class="text">
          {hit.source === "marker" ? <strong class="marker-label">{markedText(hit.marker, query)} </strong> : null}
          {markedText(hit.text, query)}
        </span>
      </button>
    </li>
  );
}

// What the search found nothing for, and how to search otherwise.
function NothingFound({ query, stale }) {
  const building = isRunning(useApp((s) => s.jobs[INDEX]));
  return (
    <div class="muted nothing">
      <p>Nothing found for “{query}”.</p>
      {plainWords(query) ? (
        <p>
          Search finds whole words: “entr” does not find “entropy”. For the beginning of a word, put it in quotes after the word before it
          and add *, as in "second law of thermo"*.
        </p>
      ) : (
        <p>
          “{query}” holds no letters or digits: transcripts, slides, highlights and notes are searched by their words, so only markers whose
          label or note holds it as typed are found.
        </p>
      )}
      {stale && !building ? <StaleNote /> : null}
    </div>
  );
}

function NotBuilt() {
  const actions = useActions();
  const building = isRunning(useApp((s) => s.jobs[INDEX]));
  return (
    <p class="error">
      The search index has not been built yet.{" "}
      <button type="button" onClick={() => actions.buildIndex()} disabled={building}>
        Build the index
      </button>
    </p>
  );
}

export function Search() {
  const actions = useActions();
  const search = useApp((s) => s.search);
  const courses = useApp((s) => s.library.courses);
  const stale = useStale();
  useEffect(() => {
    actions.loadIndexStatus();
  }, []);
  const toggle = (id) =>
    actions.setSearch({ sources: search.sources.includes(id) ? search.sources.filter((s) => s !== id) : [...search.sources, id] });
  return (
    <section class="search" aria-label="Search">
      <form
        class="search-form"
        role="search"
        onSubmit={(e) => {
          e.preventDefault();
          actions.runSearch();
        }}
      >
        <input
          type="search"
          aria-label="Search the library"
          placeholder="Search transcripts, slides, highlights, notes and markers"
          value={search.query}
          ref={focusOnMount}
          onInput={(e) => actions.setSearch({ query: e.currentTarget.value })}
        />
        <select aria-label="Course" value={search.course} onChange={(e) => actions.setSearch({ course: e.currentTarget.value })}>
          <option value="">All courses</option>
          {courses.map((c) => (
            <option key={c} value={c}>
              {c}
            </option>
          ))}
        </select>
        <button type="submit" disabled={search.state === "loading"}>
          Search
        </button>
        <fieldset class="sources">
          <legend>In</legend>
          {SOURCES.map((s) => (
            <label key={s.id} class="inline">
              <input type="checkbox" checked={search.sources.includes(s.id)} onChange={() => toggle(s.id)} /> {s.label}
            </label>
          ))}
        </fieldset>
      </form>
      {search.state === "error" ? <p class="error">{search.error}</p> : null}
      {search.state === "not-built" ? <NotBuilt /> : null}
      {search.state === "loading" ? <p class="muted">Searching…</p> : null}
      {search.state === "loaded" && search.asWords ? (
        <p class="muted as-words">
          Searched for the words {search.asWords} (the text is not written in the query syntax).
        </p>
      ) : null}
      {search.state === "loaded" && search.hits.length === 0 ? <NothingFound query={search.lastQuery} stale={stale} /> : null}
      <ol class="hits">
        {search.hits.map((h, i) => (
          <Hit key={i} hit={h} query={search.asWords || search.lastQuery || search.query} names={search.names} />
        ))}
      </ol>
      <IndexPanel />
    </section>
  );
}
