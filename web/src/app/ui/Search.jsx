// Search across the library: a query with course and source filters, the hits with their text and
// place, and the index that the search runs on.
import { useEffect } from "preact/hooks";
import { SOURCES, hitLocation, indexSummary, markWords } from "../search.js";
import { INDEX, isRunning, jobLine } from "../jobs.js";
import { percent } from "../format.js";
import { useActions, useApp, focusOnMount } from "./hooks.js";

function IndexPanel() {
  const actions = useActions();
  const { status, statusError } = useApp((s) => s.search);
  const job = useApp((s) => s.jobs[INDEX]);
  const building = isRunning(job);
  return (
    <section class="panel index-panel" aria-label="Search index">
      <h3>Search index</h3>
      {statusError ? <p class="error">{statusError}</p> : <p>{indexSummary(status)}</p>}
      {job ? (
        <p class={job.state === "failed" ? "error" : "muted"}>
          {jobLine(job)} {building ? <progress max="100" value={percent(job.done, job.total) ?? undefined} /> : null}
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
      {building ? <p class="muted">The index is built in the program; other commands wait until it is done.</p> : null}
    </section>
  );
}

function Hit({ hit, query }) {
  const actions = useActions();
  const label = SOURCES.find((s) => s.id === hit.source)?.label ?? hit.source;
  return (
    <li>
      <button type="button" class="hit" onClick={() => actions.openHit(hit)}>
        <span class={`badge src-${hit.source}`}>{label}</span>
        <span class="where">
          {hit.course} · {hit.session_id}
          {hitLocation(hit) ? ` · ${hitLocation(hit)}` : ""}
        </span>
        <span class="text">
          {markWords(hit.text, query).map((p, i) => (p.match ? <mark key={i}>{p.text}</mark> : p.text))}
        </span>
      </button>
    </li>
  );
}

export function Search() {
  const actions = useActions();
  const search = useApp((s) => s.search);
  const courses = useApp((s) => s.library.courses);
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
          placeholder="Search transcripts, slides, highlights and notes"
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
      {search.state === "loading" ? <p class="muted">Searching…</p> : null}
      {search.state === "loaded" && search.hits.length === 0 ? <p class="muted">Nothing found for “{search.lastQuery}”.</p> : null}
      <ol class="hits">
        {search.hits.map((h, i) => (
          <Hit key={i} hit={h} query={search.lastQuery || search.query} />
        ))}
      </ol>
      <IndexPanel />
    </section>
  );
}
