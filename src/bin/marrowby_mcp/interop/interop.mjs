// The checks of the interoperability test; run.mjs makes sure the client is installed first.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

function write(path, text) {
  mkdirSync(join(path, '..'), { recursive: true });
  writeFileSync(path, text);
}

function pretty(value) {
  return JSON.stringify(value, null, 2);
}

// A library of two courses and three sessions; one session has a slide deck with its slide text, an
// event log with transcript lines, a marker and slide annotations, and a Markdown export.
function makeLibrary(home) {
  const root = join(home, 'Marrowby');
  const lecture = join(root, 'Physics', '2024-03-01-thermo');
  write(join(lecture, 'session.json'), pretty({
    session_id: '2024-03-01-thermo',
    course: 'Physics',
    date: '2024-03-01',
    created_at: '2024-03-01T09:00:00Z',
    audio_file: 'audio.wav',
    documents: [
      { id: 'doc_0', title: 'Thermodynamics', original_filename: 'thermo.pptx', pdf_filename: 'thermo.pdf',
        kind: 'pptx', viewable: true, error: null },
      { id: 'doc_1', title: 'Broken deck', original_filename: 'broken.key', pdf_filename: '',
        kind: 'key', viewable: false, error: 'conversion failed' },
      { id: 'doc_2', title: 'Escapee', original_filename: 'x.pdf', pdf_filename: '../../secret.pdf',
        kind: 'pdf', viewable: true, error: null },
    ],
    uuid: '7f1c2a9e-0000-4000-8000-000000000001',
    name: 'Thermodynamics I',
  }));
  write(join(lecture, 'thermo.pdf'), '%PDF-1.4\n');
  write(join(lecture, 'thermo.pdf.text.json'), pretty({
    doc_id: 'doc_0',
    source_filename: 'thermo.pdf',
    pages: [{ index: 1, text: 'Entropy' }, { index: 3, text: 'Second law' }],
  }));
  const events = [
    { t: 'recording_start', timestamp_ms: 0 },
    { t: 'transcript', text: 'maximum entropy', timestamp_ms: 1000, end_ms: 2500 },
    { t: 'marker', marker: 'Exam', note: 'chapter 3', slide_page: 1, timestamp_ms: 3000 },
    { t: 'slide_annotation', annotation_id: 'a1', kind: 'highlight', document_id: 'doc_0', slide_page: 1,
      timestamp_ms: 4000, geometry: { content: 'entropy' }, style: { color: '#ffff00' } },
    { t: 'slide_annotation', annotation_id: 'a2', kind: 'text', document_id: 'doc_0', slide_page: 3,
      timestamp_ms: 5000, geometry: { content: 'ask about this' }, style: { color: '#00ff00' } },
    { t: 'slide_annotation_update', annotation_id: 'a1', geometry: { content: 'maximum entropy' },
      style: { color: '#ff0000' } },
    { t: 'slide_annotation', annotation_id: 'a3', kind: 'highlight', document_id: 'doc_0', slide_page: 1,
      timestamp_ms: 6000, geometry: { content: 'gone' }, style: { color: '#ffff00' } },
    { t: 'slide_annotation_delete', annotation_id: 'a3' },
  ];
  write(join(lecture, 'events.jsonl'), events.map((e) => JSON.stringify(e)).join('\n') + '\n{"broken\n');
  write(join(lecture, 'export.md'), '# Thermodynamics I\n\n- 00:01 maximum entropy\n');

  write(join(root, 'Physics', '2024-02-01-intro', 'session.json'),
        pretty({ session_id: '2024-02-01-intro', course: 'Physics', date: '2024-02-01', documents: [] }));
  write(join(root, 'Algebra', '2024-02-15-groups', 'session.json'),
        pretty({ session_id: '2024-02-15-groups', course: 'Algebra', date: '2024-02-15', documents: [] }));
  mkdirSync(join(root, '.index'), { recursive: true });
  // Outside every session folder: must never be read through a doc's pdf_filename.
  write(join(root, 'secret.pdf'), '%PDF-1.4\n');
  write(join(root, 'secret.pdf.text.json'), pretty({ pages: [{ index: 1, text: 'TOP SECRET' }] }));
}

function textOf(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
}

async function ok(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.notEqual(result.isError, true, `${name} failed: ${JSON.stringify(result)}`);
  return textOf(result);
}

async function fails(client, name, args) {
  const result = await client.callTool({ name, arguments: args });
  assert.equal(result.isError, true, `${name} should fail: ${JSON.stringify(result)}`);
  return textOf(result);
}

// Builds the library's index with the desktop program's rebuild; its progress lines and status.
function buildIndexOf(buildIndex, home) {
  const out = execFileSync(buildIndex, [], { env: { HOME: home }, encoding: 'utf8' });
  return out.trimEnd().split('\n').map((line) => JSON.parse(line));
}

// The index hits' own keys, in the order the server writes them.
const indexHitKeys = ['course', 'doc_id', 'page', 'score', 'session_id', 'source', 'text', 'timestamp_ms'];

function assertScored(hits) {
  for (const h of hits) assert.ok(typeof h.score === 'number' && h.score > 0, JSON.stringify(h));
}

// `version` is the project version the server must report.
export async function runInterop(binary, buildIndex, version) {
  const home = mkdtempSync(join(tmpdir(), 'marrowby-mcp-interop-'));
  let client;
  try {
    makeLibrary(home);
    const transport = new StdioClientTransport({ command: binary, args: [], env: { HOME: home }, stderr: 'inherit' });
    client = new Client({ name: 'marrowby-interop', version: '0.0.0' });
    await client.connect(transport);

    assert.deepEqual(client.getServerVersion(), { name: 'marrowby-mcp', version });
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });
    assert.deepEqual(await client.ping(), {});

    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name), [
      'list_courses', 'list_sessions', 'get_session', 'list_session_documents', 'get_slide_text',
      'get_highlights', 'search_transcripts', 'search_sessions', 'get_export_markdown',
    ]);
    const slideTool = tools.find((t) => t.name === 'get_slide_text');
    assert.deepEqual(slideTool.inputSchema.required, ['course', 'session_id', 'doc_id']);
    assert.deepEqual(tools.find((t) => t.name === 'search_sessions').inputSchema.properties.top_k,
                     { default: 20, maximum: 200, minimum: 1, type: 'integer' });

    // list_courses: sorted, dot folders and plain files left out.
    assert.deepEqual(JSON.parse(await ok(client, 'list_courses', {})), ['Algebra', 'Physics']);

    // list_sessions: newest date first, across courses; or one course.
    const all = JSON.parse(await ok(client, 'list_sessions', {}));
    assert.deepEqual(all.map((s) => s.session_id), ['2024-03-01-thermo', '2024-02-15-groups', '2024-02-01-intro']);
    const physics = JSON.parse(await ok(client, 'list_sessions', { course: 'Physics/' }));
    assert.deepEqual(physics.map((s) => s.session_id), ['2024-03-01-thermo', '2024-02-01-intro']);
    assert.equal(await fails(client, 'list_sessions', { course: '' }), 'course is empty');

    // get_session: metadata and the parsed event lines (the broken last line skipped).
    const session = JSON.parse(await ok(client, 'get_session', { course: 'Physics', session_id: '2024-03-01-thermo' }));
    assert.equal(session.session.name, 'Thermodynamics I');
    assert.equal(session.events.length, 8);
    assert.equal(session.events[1].text, 'maximum entropy');
    assert.equal(await fails(client, 'get_session', { course: 'Physics' }), 'missing session_id');
    assert.match(await fails(client, 'get_session', { course: 'Physics', session_id: 'nope' }),
                 /^session not found at .*\/Marrowby\/Physics\/nope$/);

    // list_session_documents: page counts only where a slide-text file sits beside the PDF.
    const docs = JSON.parse(await ok(client, 'list_session_documents', { course: 'Physics', session_id: '2024-03-01-thermo' }));
    assert.deepEqual(docs.map((d) => [d.id, d.kind, d.num_pages, d.viewable]),
                     [['doc_0', 'pptx', 2, true], ['doc_1', 'key', null, false], ['doc_2', 'pdf', null, true]]);
    assert.equal(docs[1].error, 'conversion failed');

    // get_slide_text: one page, all pages, a missing page, and a pdf_filename leading out of the folder.
    const sid = { course: 'Physics', session_id: '2024-03-01-thermo' };
    assert.equal(await ok(client, 'get_slide_text', { ...sid, doc_id: 'doc_0', page: 3 }), 'Second law');
    assert.equal(await ok(client, 'get_slide_text', { ...sid, doc_id: 'doc_0' }),
                 '--- Slide 1 ---\nEntropy\n\n--- Slide 3 ---\nSecond law\n\n');
    assert.equal(await fails(client, 'get_slide_text', { ...sid, doc_id: 'doc_0', page: 2 }),
                 'page 2 not present (document has 2 pages)');
    assert.equal(await fails(client, 'get_slide_text', { ...sid, doc_id: 'doc_9' }), 'doc_id "doc_9" not found in session');
    const escaped = await fails(client, 'get_slide_text', { ...sid, doc_id: 'doc_2' });
    assert.match(escaped, /^this document has no viewable PDF/);
    assert.doesNotMatch(escaped, /SECRET/);

    // get_highlights: live annotations after updates and deletes, filtered by kind.
    const highlights = JSON.parse(await ok(client, 'get_highlights', {}));
    assert.deepEqual(highlights, [
      { annotation_id: 'a1', color: '#ff0000', course: 'Physics', document_id: 'doc_0', kind: 'highlight',
        session_id: '2024-03-01-thermo', slide_page: 1, text: 'maximum entropy', timestamp_ms: 4000 },
      { annotation_id: 'a2', color: '#00ff00', course: 'Physics', document_id: 'doc_0', kind: 'text',
        session_id: '2024-03-01-thermo', slide_page: 3, text: 'ask about this', timestamp_ms: 5000 },
    ]);
    const notes = JSON.parse(await ok(client, 'get_highlights', { kind: 'text', course: 'Physics' }));
    assert.deepEqual(notes.map((n) => n.annotation_id), ['a2']);

    // get_export_markdown: the file unchanged; a session never exported names the fix.
    assert.equal(await ok(client, 'get_export_markdown', sid), '# Thermodynamics I\n\n- 00:01 maximum entropy\n');
    assert.equal(await fails(client, 'get_export_markdown', { course: 'Physics', session_id: '2024-02-01-intro' }),
                 'no export.md in Physics/2024-02-01-intro — open the session in Marrowby and click Export ▸ Markdown first');

    // search_transcripts: with no index built, the scan answers, matching words and phrases as the
    // index would.
    const said = JSON.parse(await ok(client, 'search_transcripts', { query: 'Entropy' }));
    assert.deepEqual(said, [{ course: 'Physics', end_ms: 2500, session_id: '2024-03-01-thermo',
                              text: 'maximum entropy', timestamp_ms: 1000 }]);
    assert.deepEqual(JSON.parse(await ok(client, 'search_transcripts', { query: '"maximum entropy"' })), said);
    assert.equal(await ok(client, 'search_transcripts', { query: 'ximum entr' }), '[]');
    assert.equal(await fails(client, 'search_transcripts', { top_k: 3 }), 'missing query');

    // search_sessions: transcripts, live annotations, markers and slides, in that order per session;
    // the pdf_filename leading out of the session folder is never followed.
    const everything = JSON.parse(await ok(client, 'search_sessions', { query: 'entropy', course: 'Physics' }));
    assert.deepEqual(everything.map((h) => [h.source, h.text]), [
      ['transcript', 'maximum entropy'], ['highlight', 'maximum entropy'], ['slide', 'Entropy'],
    ]);
    assert.equal(everything[1].color, '#ff0000');
    assert.doesNotMatch(JSON.stringify(everything), /SECRET/);
    const marker = JSON.parse(await ok(client, 'search_sessions', { query: 'exam chap', include: ['marker'] }));
    assert.deepEqual(marker, [{ course: 'Physics', marker: 'Exam', page: 1, session_id: '2024-03-01-thermo',
                                source: 'marker', text: 'chapter 3', timestamp_ms: 3000 }]);
    const limited = JSON.parse(await ok(client, 'search_sessions', { query: 'entropy OR exam', top_k: 2 }));
    assert.equal(limited.length, 2);
    // A blank query finds nothing, markers included.
    assert.equal(await ok(client, 'search_sessions', { query: ' ' }), '[]');
    assert.equal(await ok(client, 'search_sessions', { query: 'entropy', include: [] }), '[]');

    // With the index built, the same tools answer from it: hits carry scores, scans are left out
    // (markers excepted, they are never indexed).
    const built = buildIndexOf(buildIndex, home);
    assert.deepEqual(built.slice(0, -1).map((p) => [p.done, p.label, p.total]), [
      [0, 'starting', 3], [1, '2024-02-15-groups', 3], [2, '2024-02-01-intro', 3],
      [3, '2024-03-01-thermo', 3], [3, 'done', 3],
    ]);
    const status = built.at(-1);
    assert.match(status.last_built_at, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
    assert.deepEqual({ ...status, last_built_at: null }, {
      built: true, schema_version: 2, total_chunks: 5, transcript_chunks: 1, slide_chunks: 2,
      annotation_chunks: 2, sessions_indexed: 3, last_built_at: null, out_of_date: false,
    });

    const saidText = await ok(client, 'search_transcripts', { query: 'Entropy' });
    const saidIndexed = JSON.parse(saidText);
    assert.equal(saidIndexed.length, 1);
    assert.deepEqual(Object.keys(saidIndexed[0]), ['course', 'score', 'session_id', 'text', 'timestamp_ms']);
    assert.deepEqual({ ...saidIndexed[0], score: 0 },
                     { course: 'Physics', score: 0, session_id: '2024-03-01-thermo', text: 'maximum entropy',
                       timestamp_ms: 1000 });
    assertScored(saidIndexed);
    assert.equal(saidText, pretty(saidIndexed), 'pretty JSON as the scan writes it');
    // A piece of a word matches neither in the index nor in a scan.
    assert.equal(await ok(client, 'search_transcripts', { query: 'ximum entr' }), '[]');

    const indexed = JSON.parse(await ok(client, 'search_sessions', { query: 'entropy', course: 'Physics' }));
    for (const h of indexed) assert.deepEqual(Object.keys(h), indexHitKeys);
    assertScored(indexed);
    const bySource = Object.fromEntries(indexed.map((h) => [h.source, { ...h, score: 0 }]));
    assert.deepEqual(bySource, {
      transcript: { course: 'Physics', doc_id: null, page: null, score: 0, session_id: '2024-03-01-thermo',
                    source: 'transcript', text: 'maximum entropy', timestamp_ms: 1000 },
      highlight: { course: 'Physics', doc_id: 'doc_0', page: 1, score: 0, session_id: '2024-03-01-thermo',
                   source: 'highlight', text: 'maximum entropy', timestamp_ms: 4000 },
      slide: { course: 'Physics', doc_id: 'doc_0', page: 1, score: 0, session_id: '2024-03-01-thermo',
               source: 'slide', text: 'Entropy', timestamp_ms: null },
    });
    for (let k = 1; k < indexed.length; ++k) assert.ok(indexed[k - 1].score >= indexed[k].score, 'best first');
    assert.deepEqual(JSON.parse(await ok(client, 'search_sessions', { query: 'entropy', course: 'Algebra' })), []);
    const top = JSON.parse(await ok(client, 'search_sessions', { query: 'entropy', top_k: 1 }));
    assert.deepEqual(top.map((h) => h.text), [indexed[0].text]);
    const note = JSON.parse(await ok(client, 'search_sessions', { query: 'ask', include: ['note', 'marker'] }));
    assert.deepEqual(note.map((h) => [h.source, h.page, h.text]), [['note', 3, 'ask about this']]);
    assertScored(note);
    // The index answers for the slides (none here), the scan for the markers.
    const withMarker = JSON.parse(await ok(client, 'search_sessions', { query: 'chapter', include: ['slide', 'marker'] }));
    assert.deepEqual(withMarker.map((h) => h.source), ['marker']);
    // The rebuild never follows a pdf_filename out of the session folder either.
    assert.equal(await ok(client, 'search_sessions', { query: 'secret' }), '[]');

    // Unknown tools are tool errors too.
    assert.equal(await fails(client, 'no_such_tool', {}), 'unknown tool: no_such_tool');
  } finally {
    if (client) await client.close();
    rmSync(home, { recursive: true, force: true });
  }
  await runLargeLibrary(binary);
}

// A library of some years of diligent notes: 100 sessions in two courses with 400 highlights and
// notes each (about 13 MiB of them as one reply, more than the client takes), and one session
// with a long event log (about 2 MiB as a reply).
function makeLargeLibrary(home) {
  const root = join(home, 'Marrowby');
  for (let s = 0; s < 100; ++s) {
    const course = s < 75 ? 'Physics' : 'Algebra';
    const id = `2024-${String(1 + (s % 12)).padStart(2, '0')}-${String(s).padStart(3, '0')}`;
    const folder = join(root, course, id);
    write(join(folder, 'session.json'), pretty({ session_id: id, course, date: id, documents: [] }));
    const lines = [];
    for (let k = 0; k < 400; ++k) {
      lines.push(JSON.stringify({
        t: 'slide_annotation', annotation_id: `a${k}`, kind: k % 4 === 0 ? 'text' : 'highlight',
        document_id: 'doc_0', slide_page: 1 + (k % 30), timestamp_ms: 1000 * k,
        geometry: { content: `entropy of an ideal gas, remark ${k} of session ${id}, with "quotes"` },
        style: { color: '#ffd54f' },
      }));
    }
    write(join(folder, 'events.jsonl'), lines.join('\n') + '\n');
  }
  const long = join(root, 'Physics', 'long-lecture');
  write(join(long, 'session.json'), pretty({ session_id: 'long-lecture', course: 'Physics', date: '2023-01-01', documents: [] }));
  const said = [];
  for (let k = 0; k < 12000; ++k) {
    said.push(JSON.stringify({ t: 'transcript', text: `line ${k}: the entropy of the universe tends to a maximum`,
                               timestamp_ms: 1000 * k, end_ms: 1000 * k + 900 }));
  }
  write(join(long, 'events.jsonl'), said.join('\n') + '\n');
}

async function runLargeLibrary(binary) {
  const home = mkdtempSync(join(tmpdir(), 'marrowby-mcp-interop-large-'));
  let client;
  try {
    makeLargeLibrary(home);
    const transport = new StdioClientTransport({ command: binary, args: [], env: { HOME: home }, stderr: 'inherit' });
    client = new Client({ name: 'marrowby-interop', version: '0.0.0' });
    let lostConnection = null;
    client.onerror = (e) => { lostConnection = e; };
    await client.connect(transport);

    // Every highlight and note of the library would not fit one reply: the call is answered with
    // how many there are and how to narrow it, and the connection holds.
    const tooMany = await fails(client, 'get_highlights', {});
    assert.match(tooMany, /^There are 40,000 highlights and notes, more than one reply can carry \(8 MiB\)\. Narrow the call: /);
    assert.match(tooMany, /By course: Physics 30,000, Algebra 10,000\.$/);
    assert.equal(lostConnection, null);
    const one = JSON.parse(await ok(client, 'get_highlights', { course: 'Algebra', session_id: '2024-04-075' }));
    assert.equal(one.length, 400);
    assert.deepEqual(await client.ping(), {});

    // Every message the server sends, in order, and every request the client sends.
    const received = [];
    const sent = [];
    const onmessage = transport.onmessage;
    transport.onmessage = (message) => { received.push(message); onmessage(message); };
    const send = transport.send.bind(transport);
    let whenSent = null;
    transport.send = (message, options) => {
      sent.push(message);
      const written = send(message, options);
      if (whenSent && message.method === 'tools/call') whenSent(message.id);
      return written;
    };

    // The gate: the client stops reading the server's output, so the server stays at the reply
    // of a first call (a long session, far more than the pipe holds) while it reads on. (The
    // transport keeps its child process in a field of its own; the test reaches in to hold it.)
    const output = transport._process.stdout;
    output.pause();
    const first = ok(client, 'get_session', { course: 'Physics', session_id: 'long-lecture' });
    // The whole-library call, cancelled as soon as it is written.
    const cancel = new AbortController();
    const written = new Promise((resolve) => { whenSent = resolve; });
    const whole = client.callTool({ name: 'get_highlights', arguments: {} }, undefined, { signal: cancel.signal });
    const wholeId = await written;
    cancel.abort('the user pressed stop');
    await assert.rejects(whole);
    // A notification long enough that writing it ends only once the server has read past the
    // cancellation (the pipe holds far less); a server that reads nothing while it answers never
    // lets it through (a last guard fails the test then).
    const padding = transport.send({ jsonrpc: '2.0', method: 'notifications/padding', params: { pad: 'x'.repeat(1 << 20) } });
    let guard;
    const stuck = new Promise((_, reject) => {
      guard = setTimeout(() => reject(new Error('the server does not read its input while it answers')), 120000);
    });
    try {
      await Promise.race([padding, stuck]);
    } finally {
      clearTimeout(guard);
    }
    const pinged = client.ping();
    output.resume();
    const session = JSON.parse(await first);
    assert.equal(session.events.length, 12000);
    assert.deepEqual(await pinged, {});

    // The cancelled call was never answered: the first call's reply, then the ping's.
    const pingId = sent.filter((m) => m.method === 'ping').at(-1).id;
    const answered = received.filter((m) => m.id !== undefined).map((m) => m.id);
    assert.ok(!answered.includes(wholeId), `the cancelled call ${wholeId} was answered: ${answered}`);
    assert.deepEqual(answered.slice(-2), [wholeId - 1, pingId]);
    assert.ok(sent.some((m) => m.method === 'notifications/cancelled' && m.params.requestId === wholeId));
    // And the server goes on answering.
    assert.equal(JSON.parse(await ok(client, 'list_sessions', { course: 'Algebra' })).length, 25);
    assert.equal(lostConnection, null);
  } finally {
    if (client) await client.close();
    rmSync(home, { recursive: true, force: true });
  }
}
