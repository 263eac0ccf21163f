// The library beside every screen: courses, the sessions of the chosen course with what each holds,
// and the form that creates a session with its slides.
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { formatDuration, sessionTitle, sessionWhen } from "../format.js";
import { useActions, useApp, focusOnMount } from "./hooks.js";
import { Confirm } from "./Confirm.jsx";

// Each time a session is shown (opened from the list, a link, a search hit or when it is made),
// its course and its row are brought into sight in their lists once they are drawn there, and
// kept there while the list's rows take their sizes or the list is read again (`layout`: the
// details read after the list; `contents`: the list), until the list is scrolled otherwise (by
// the student's wheel, finger, keys or scroll bar): then it stays where it was put. The lists are
// left where the student has them otherwise. Each scroll is made as the list is drawn (before the
// window shows the drawing), and none while the pointer is over the list: a row never moves
// between the pointer's arrival and its click. `find(list, session)` gives the session's entry in
// the list, or nothing while it is not there.
function useRevealed(list, find, contents, layout = null) {
  // Strings only: the lists do not follow the open session's other changes.
  const course = useApp((s) => s.session?.course ?? null);
  const sessionId = useApp((s) => s.session?.sessionId ?? null);
  const reveal = useApp((s) => (s.session ? `${s.session.course}/${s.session.sessionId}#${s.session.reveal}` : null));
  // `top`: where the list stood once the row was brought into sight; another place means the list
  // was scrolled since.
  const done = useRef({ reveal: null, moved: false, top: null });
  const over = useRef(false);
  useEffect(() => {
    const el = list.current;
    if (!el) return undefined;
    const moved = () => (done.current.moved = true);
    const kinds = ["wheel", "pointerdown", "keydown", "touchstart"];
    for (const k of kinds) el.addEventListener(k, moved, { passive: true });
    const enter = () => (over.current = true);
    const leave = () => (over.current = false);
    el.addEventListener("pointerover", enter, { passive: true });
    el.addEventListener("pointerleave", leave, { passive: true });
    return () => {
      for (const k of kinds) el.removeEventListener(k, moved);
      el.removeEventListener("pointerover", enter);
      el.removeEventListener("pointerleave", leave);
    };
  }, []);
  useLayoutEffect(() => {
    const el = list.current;
    if (!reveal || !el) return;
    const d = done.current;
    const again = d.reveal === reveal;
    if (again && (d.moved || (d.top != null && Math.abs(el.scrollTop - d.top) > 1))) {
      d.moved = true;
      return;
    }
    if (again && over.current) return;
    const row = find(el, { course, sessionId });
    if (!row) return;
    if (!again) done.current = { reveal, moved: false, top: null };
    row.scrollIntoView({ block: "nearest" });
    done.current.top = el.scrollTop;
  }, [reveal, contents, layout]);
}

function Courses() {
  const { courses, coursesState, course } = useApp((s) => s.library);
  const actions = useActions();
  const list = useRef(null);
  useRevealed(list, (ul, s) => [...ul.querySelectorAll("button.course")].find((b) => b.dataset.course === s.course), courses);
  return (
    <section class="courses" aria-labelledby="courses-title">
      <h2 id="courses-title">Courses</h2>
      <ul id="courses" data-state={coursesState} aria-live="polite" ref={list}>
        {courses.map((c) => (
          <li key={c}>
            <button
              type="button"
              data-course={c}
              class={c === course ? "course active" : "course"}
              aria-pressed={c === course}
              onClick={() => actions.pickCourse(c)}
            >
              {c}
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}

// Each entry follows its own details, so that a detail read redraws its entry, not the list.
function SessionDetails({ meta }) {
  const detail = useApp((s) => s.library.details[meta.session_id]);
  const docs = meta.documents || [];
  const parts = [sessionWhen(meta)];
  if (detail?.durationMs > 0) parts.push(formatDuration(detail.durationMs));
  else if (detail) parts.push("no audio");
  if (docs.length) parts.push(`${docs.length} ${docs.length === 1 ? "document" : "documents"}`);
  return (
    <span class="details">
      {parts.filter(Boolean).join(" · ")}
      {detail?.transcribed ? <span class="badge ok">transcribed</span> : detail ? <span class="badge">not transcribed</span> : null}
    </span>
  );
}

function SessionItem({ meta, open }) {
  const actions = useActions();
  const [renaming, setRenaming] = useState(false);
  const [name, setName] = useState(meta.name);
  const deleting = useApp((s) => s.library.deleting);
  const confirming = deleting?.course === meta.course && deleting?.session_id === meta.session_id;
  if (renaming) {
    return (
      <li data-session-id={meta.session_id}>
        <form
          class="rename"
          onSubmit={async (e) => {
            e.preventDefault();
            if (await actions.renameSession(meta, name)) setRenaming(false);
          }}
        >
          <label>
            New name
            <input value={name} onInput={(e) => setName(e.currentTarget.value)} ref={focusOnMount} maxLength={400} />
          </label>
          <button type="submit">Save</button>
          <button type="button" onClick={() => setRenaming(false)}>
            Cancel
          </button>
        </form>
      </li>
    );
  }
  return (
    <li data-session-id={meta.session_id} class={open ? "open" : ""}>
      <button type="button" class="session-open" data-session-id={meta.session_id} onClick={() => actions.openSession(meta.course, meta.session_id)} title={sessionTitle(meta)}>
        <span class="title">{sessionTitle(meta)}</span>
        <SessionDetails meta={meta} />
      </button>
      <span class="row-actions">
        <button type="button" class="link" onClick={() => setRenaming(true)}>
          Rename
        </button>
        <button type="button" class="link" onClick={() => actions.revealSession(meta)}>
          Reveal
        </button>
        <button type="button" class="link danger" onClick={() => actions.askDelete(meta)}>
          Delete
        </button>
      </span>
      {confirming ? (
        <Confirm
          title={`Delete ${sessionTitle(meta)}?`}
          confirmLabel="Delete session"
          danger
          onCancel={() => actions.cancelDelete()}
          onConfirm={() => actions.confirmDelete()}
        >
          The session is removed from the library with its recording, documents, notes and transcript. This cannot be undone.
        </Confirm>
      ) : null}
    </li>
  );
}

function Sessions() {
  const course = useApp((s) => s.library.course);
  const sessions = useApp((s) => s.library.sessions);
  const sessionsState = useApp((s) => s.library.sessionsState);
  // Which session is open, by name only: the list does not follow the open session's changes.
  const open = useApp((s) => (s.session ? `${s.session.course}/${s.session.sessionId}` : null));
  const list = useRef(null);
  const details = useApp((s) => s.library.details);
  useRevealed(list, (ul, s) => (course === s.course ? [...ul.querySelectorAll("li")].find((li) => li.dataset.sessionId === s.sessionId) : null), sessions, details);
  return (
    <section class="sessions" aria-labelledby="sessions-title">
      <h2 id="sessions-title">{course ? `Sessions of ${course}` : "Sessions"}</h2>
      {sessionsState === "loaded" && sessions.length === 0 ? <p class="muted">No sessions in this course yet.</p> : null}
      <ul id="sessions" data-state={sessionsState} ref={list}>
        {sessions.map((m) => (
          <SessionItem key={m.session_id} meta={m} open={open === `${m.course}/${m.session_id}`} />
        ))}
      </ul>
    </section>
  );
}

function CreateForm() {
  const actions = useActions();
  const selected = useApp((s) => s.library.course);
  const picks = useApp((s) => s.library.picks);
  // A course chosen in the list replaces what was typed: the session goes where the list points.
  // The text is kept with the choice it was typed after, so it is dropped as soon as the choice is
  // drawn, never after what the student types next.
  const chosen = `${selected ?? ""}#${picks ?? 0}`;
  const [typed, setTyped] = useState({ text: "", chosen });
  const course = typed.chosen === chosen ? typed.text : "";
  const setCourse = (text) => setTyped({ text, chosen });
  const [name, setName] = useState("");
  const [paths, setPaths] = useState([]);
  const [busy, setBusy] = useState(false);
  return (
    <form
      id="create"
      class="create"
      onSubmit={async (e) => {
        e.preventDefault();
        setBusy(true);
        try {
          const meta = await actions.createSession(course || selected || "", name, paths);
          if (meta) {
            setName("");
            setPaths([]);
          }
        } finally {
          setBusy(false);
        }
      }}
    >
      <h3>New session</h3>
      <label>
        Course
        <input
          id="course-input"
          name="course"
          list="course-names"
          placeholder={selected || "e.g. Linear Algebra"}
          required={!selected}
          autocomplete="off"
          value={course}
          onInput={(e) => setCourse(e.currentTarget.value)}
        />
      </label>
      <CourseNames />
      <label>
        Name
        <input id="name-input" name="name" placeholder="optional" autocomplete="off" value={name} onInput={(e) => setName(e.currentTarget.value)} />
      </label>
      <div class="picked">
        <button type="button" onClick={async () => setPaths([...paths, ...(await actions.pickDocuments())])}>
          Add slides…
        </button>
        {paths.length ? (
          <ul>
            {paths.map((p, i) => (
              <li key={p}>
                {p.split("/").pop()}
                <button type="button" class="link" aria-label={`Remove ${p}`} onClick={() => setPaths(paths.filter((_, j) => j !== i))}>
                  ✕
                </button>
              </li>
            ))}
          </ul>
        ) : (
          <span class="muted">PDF, PowerPoint, OpenDocument or Keynote</span>
        )}
      </div>
      <button id="create-button" type="submit" disabled={busy}>
        {busy ? "Creating…" : "Create session"}
      </button>
    </form>
  );
}

function CourseNames() {
  const courses = useApp((s) => s.library.courses);
  return (
    <datalist id="course-names">
      {courses.map((c) => (
        <option key={c} value={c} />
      ))}
    </datalist>
  );
}

export function Library() {
  return (
    <aside class="library" aria-label="Library">
      <Courses />
      <Sessions />
      <CreateForm />
    </aside>
  );
}
