// First screen: the courses of the library, the sessions of the chosen course, and a form that
// creates a session.
import "./style.css";
import { invoke, isShell } from "./shell/core.js";
import { getVersion } from "./shell/app.js";
import { listen } from "./shell/event.js";

const root = document.getElementById("root");
root.innerHTML = `
  <header class="top">
    <h1>Marrowby</h1>
    <span id="version" class="muted"></span>
  </header>
  <main class="layout">
    <section class="panel courses">
      <h2>Courses</h2>
      <ul id="courses" aria-live="polite"></ul>
    </section>
    <section class="panel sessions">
      <h2 id="sessions-title">Sessions</h2>
      <ul id="sessions"></ul>
      <form id="create" class="create">
        <h3>New session</h3>
        <label>Course <input id="course-input" name="course" required autocomplete="off" /></label>
        <label>Name <input id="name-input" name="name" placeholder="optional" autocomplete="off" /></label>
        <button id="create-button" type="submit">Create session</button>
      </form>
      <p id="status" class="status" role="status"></p>
    </section>
  </main>`;

const $ = (id) => document.getElementById(id);
let selectedCourse = null;

function setStatus(text, kind = "info") {
  const s = $("status");
  s.textContent = text;
  s.dataset.kind = kind;
}

function sessionLabel(s) {
  const name = s.name ? ` — ${s.name}` : "";
  return `${s.session_id}${name}`;
}

async function loadSessions(course) {
  selectedCourse = course;
  $("sessions-title").textContent = `Sessions of ${course}`;
  const list = $("sessions");
  list.dataset.state = "loading";
  try {
    const sessions = await invoke("list_sessions", { course });
    list.replaceChildren(
      ...sessions.map((s) => {
        const li = document.createElement("li");
        li.textContent = sessionLabel(s);
        li.dataset.sessionId = s.session_id;
        return li;
      }),
    );
    list.dataset.state = "loaded";
  } catch (e) {
    list.replaceChildren();
    list.dataset.state = "error";
    setStatus(String(e), "error");
  }
}

async function loadCourses() {
  const list = $("courses");
  try {
    const courses = await invoke("list_courses");
    list.replaceChildren(
      ...courses.map((c) => {
        const li = document.createElement("li");
        const b = document.createElement("button");
        b.type = "button";
        b.textContent = c;
        b.dataset.course = c;
        b.addEventListener("click", () => loadSessions(c));
        li.append(b);
        return li;
      }),
    );
    list.dataset.state = "loaded";
    if (courses.length === 0) setStatus("No courses yet: create a session to start one.");
  } catch (e) {
    list.replaceChildren();
    list.dataset.state = "error";
    setStatus(String(e), "error");
  }
}

$("create").addEventListener("submit", async (ev) => {
  ev.preventDefault();
  const course = $("course-input").value.trim();
  const name = $("name-input").value.trim();
  const button = $("create-button");
  button.disabled = true;
  try {
    const args = { course, documentPaths: [] };
    if (name) args.name = name;
    const meta = await invoke("create_session", args);
    setStatus(`Created ${meta.session_id} in ${meta.course}`, "ok");
    await loadCourses();
    await loadSessions(meta.course);
  } catch (e) {
    setStatus(String(e), "error");
  } finally {
    button.disabled = false;
  }
});

async function start() {
  if (!isShell()) {
    setStatus("This page runs inside the Marrowby window.", "error");
    return;
  }
  document.body.dataset.shell = "ready";
  getVersion().then((v) => ($("version").textContent = `v${v}`)).catch(() => {});
  // Long work reports through events; show the latest progress line.
  for (const ev of ["index-build-progress", "whisper-transcribe-progress", "whisper-transcribe-error"]) {
    listen(ev, (e) => setStatus(`${e.event}: ${JSON.stringify(e.payload)}`)).catch(() => {});
  }
  await loadCourses();
  if (selectedCourse) await loadSessions(selectedCourse);
}

start();
