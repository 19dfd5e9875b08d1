// The vault page: this machine's notes (or one session's or window's) as a
// tree, a note read as Markdown with its wiki links and attachments, edited
// and saved without losing another client's change, notes made, renamed and
// trashed, and every change made elsewhere shown as it happens.
//
// A note is the person's text, and this page holds the agent's cookie: the
// Markdown is rendered with raw HTML off and the result sanitised, so
// nothing in a note runs here.
import './vault.css';
import MarkdownIt from 'markdown-it';
import DOMPurify from 'dompurify';
import { ApiError, call } from './lib/api.js';
import { pageConfig } from './lib/config.js';
import { registerWorker, toast } from './lib/page.js';
import { runPlugins, setUpPanel } from './vault-plugins.js';
import {
  applyChanges,
  baseName,
  buildTree,
  callouts,
  fileURL,
  findPath,
  flatEntries,
  folderOf,
  isNote,
  noteTitles,
  splitFrontMatter,
  taskLists,
  titleOf,
  wikiLinks,
} from './lib/vault.js';

const cfg = pageConfig();
const scope = typeof cfg.scope === 'string' ? cfg.scope : '';
const $ = (id) => document.getElementById(id);
const scopeQuery = scope ? `?scope=${encodeURIComponent(scope)}` : '';
const withScope = (path, more = '') => {
  const q = new URLSearchParams(more);
  if (scope) q.set('scope', scope);
  const s = q.toString();
  return `${path}${s ? `?${s}` : ''}`;
};

// This tab's name in the change stream, so its own saves are not news to it.
const client = (() => {
  try {
    let id = sessionStorage.getItem('kelm.vault.client');
    if (!id || !/^[a-z0-9]{12}$/.test(id)) {
      id = Array.from(crypto.getRandomValues(new Uint8Array(12)), (b) => 'abcdefghijklmnopqrstuvwxyz0123456789'[b % 36]).join('');
      sessionStorage.setItem('kelm.vault.client', id);
    }
    return id;
  } catch {
    return 'page';
  }
})();

const md = callouts(taskLists(wikiLinks(new MarkdownIt({ html: false, linkify: true, breaks: false }))));
const imageTypes = /\.(png|jpe?g|gif|webp|svg)$/i;

const state = {
  entries: new Map(),
  info: null,
  token: '',
  open: null, // { path, etag, text }
  editing: false,
  conflict: false, // a save was refused: the note changed on the machine meanwhile
  folded: new Set(),
  titles: new Map(), // note path to its document's title
};

async function send(method, url, { body, headers = {} } = {}) {
  let res;
  try {
    res = await fetch(url, { method, body, headers, credentials: 'same-origin', cache: 'no-store' });
  } catch {
    throw new ApiError(0, 'The agent cannot be reached.');
  }
  if (res.status === 401) {
    location.reload();
    throw new ApiError(401, 'Signed out.');
  }
  return res;
}

// The error of a refused answer, in the agent's words when it gave some.
async function refusal(res) {
  let message = `HTTP ${res.status}`;
  try {
    message = (await res.json()).error || message;
  } catch {
    /* not JSON */
  }
  return new ApiError(res.status, message);
}

const json = (method, url, body) => call(method, url, body, { 'x-vault-client': client });

function fail(e) {
  toast(e instanceof Error ? e.message : String(e), { error: true });
}

function files() {
  return new Set([...state.entries.values()].filter((e) => !e.folder).map((e) => e.path));
}

// Makes a an opening of the note, or a plain link to the file that carries
// the read token.
function pointAt(a, path) {
  if (isNote(path)) {
    a.href = `#${encodeURIComponent(path)}`;
    a.addEventListener('click', (ev) => {
      ev.preventDefault();
      openNote(path);
    });
  } else {
    a.href = fileURL(path, { scope, token: state.token });
    a.target = '_blank';
    a.rel = 'noopener noreferrer';
  }
}

// The tree.

function renderTree() {
  const tree = buildTree(state.entries, { showBriefs: state.info?.settings?.showBriefs === true });
  const list = (node) => {
    const ul = document.createElement('ul');
    for (const folder of node.folders.values()) {
      const li = document.createElement('li');
      li.className = 'folder';
      const details = document.createElement('details');
      details.open = !state.folded.has(folder.path);
      details.addEventListener('toggle', () => {
        if (details.open) state.folded.delete(folder.path);
        else state.folded.add(folder.path);
      });
      const summary = document.createElement('summary');
      summary.textContent = folder.name;
      details.append(summary, list(folder));
      li.append(details);
      ul.append(li);
    }
    for (const path of node.files) {
      const li = document.createElement('li');
      const a = document.createElement('a');
      a.dataset.path = path;
      pointAt(a, path);
      a.textContent = isNote(path) ? shownTitle(path) : baseName(path);
      if (!isNote(path)) a.className = 'attachment';
      if (state.open && state.open.path === path) a.classList.add('active');
      li.append(a);
      ul.append(li);
    }
    return ul;
  };
  const root = list(tree);
  $('tree').replaceChildren(root);
  $('tree-empty').hidden = root.childElementCount > 0;
}

// Reading a note.

function showNote() {
  const open = state.open;
  $('reader-empty').hidden = Boolean(open);
  $('note-head').hidden = !open;
  $('note').hidden = !open || state.editing;
  $('editor').hidden = !open || !state.editing;
  if (!open) return;
  $('note-title').textContent = shownTitle(open.path);
  $('note-path').textContent = open.path;
  const { body } = splitFrontMatter(open.text);
  const html = DOMPurify.sanitize(md.render(body));
  const note = $('note');
  note.innerHTML = html;
  linkUp(note, open.path);
  for (const a of document.querySelectorAll('#tree a[data-path]')) a.classList.toggle('active', a.dataset.path === open.path);
}

const external = /^[a-z][a-z0-9+.-]*:/i;

// Wiki links open notes; images and attachments come through the file route
// with the read token, so a plain link needs no login of its own.
function linkUp(root, from) {
  const all = files();
  for (const a of root.querySelectorAll('a.wiki')) {
    const path = findPath(all, a.dataset.wiki, from, { notes: true });
    if (!path) {
      a.classList.add('missing');
      a.title = 'No such note yet';
    }
    a.addEventListener('click', (ev) => {
      ev.preventDefault();
      if (path) openNote(path);
    });
  }
  for (const a of root.querySelectorAll('a[href]:not(.wiki)')) {
    const href = a.getAttribute('href');
    if (external.test(href)) {
      a.target = '_blank';
      a.rel = 'noopener noreferrer';
      continue;
    }
    if (href.startsWith('#')) continue;
    const path = findPath(all, safeDecode(href.split('#')[0]), from, { notes: true });
    if (path) pointAt(a, path);
  }
  for (const img of root.querySelectorAll('img[src]')) {
    const src = img.getAttribute('src');
    if (external.test(src)) continue;
    const path = findPath(all, safeDecode(src), from);
    if (path) img.src = fileURL(path, { scope, token: state.token });
    else img.removeAttribute('src');
  }
  for (const span of root.querySelectorAll('span.embed')) {
    const target = span.dataset.embed;
    const path = findPath(all, target, from, { notes: !imageTypes.test(target) });
    if (!path) continue;
    if (imageTypes.test(path)) {
      const img = document.createElement('img');
      img.alt = span.textContent;
      img.src = fileURL(path, { scope, token: state.token });
      span.replaceWith(img);
    } else {
      const a = document.createElement('a');
      a.textContent = span.textContent;
      pointAt(a, path);
      span.replaceWith(a);
    }
  }
}

function safeDecode(s) {
  try {
    return decodeURIComponent(s);
  } catch {
    return s;
  }
}

async function readNote(path) {
  if (state.flat) {
    const id = state.flatIds.get(path);
    const res = await send('GET', `/api/docs/${encodeURIComponent(id || '')}?raw`);
    if (!res.ok) throw await refusal(res);
    return { path, etag: '', text: await res.text() };
  }
  const res = await send('GET', fileURL(path, { scope }));
  if (!res.ok) throw await refusal(res);
  return { path, etag: res.headers.get('etag') || '', text: await res.text() };
}

async function openNote(path) {
  try {
    state.open = await readNote(path);
    state.editing = false;
    state.conflict = false;
    history.replaceState(null, '', `#${encodeURIComponent(path)}`);
    document.body.classList.remove('show-tree');
    showNote();
  } catch (e) {
    fail(e);
  }
}

// Editing.

function startEditing() {
  if (!state.open || state.flat) return;
  state.editing = true;
  state.conflict = false;
  $('text').value = state.open.text;
  showNote();
  $('text').focus();
}

async function save(ev) {
  ev.preventDefault();
  const open = state.open;
  if (!open) return;
  const text = $('text').value;
  try {
    const res = await send('PUT', fileURL(open.path, { scope }), {
      body: text,
      headers: { 'content-type': 'text/plain; charset=utf-8', 'if-match': open.etag || '*', 'x-vault-client': client },
    });
    if (res.status === 412) {
      // The scan this request set off tells of the same change: this word stays.
      state.conflict = true;
      toast('The note changed on the machine: reload it to see the new text (your text stays here).', {
        error: true,
        action: { label: 'Reload', run: () => openNote(open.path) },
      });
      return;
    }
    if (!res.ok) throw await refusal(res);
    state.open = await readNote(open.path);
    state.editing = false;
    showNote();
    toast('Saved.');
  } catch (e) {
    fail(e);
  }
}

// Making, renaming and trashing notes.

function noteName(text) {
  const name = (text || '').trim().replace(/[\\/:*?"<>|]/g, '-');
  if (!name || name.startsWith('.')) return '';
  return isNote(name) ? name : `${name}.md`;
}

async function newNote() {
  const name = noteName(prompt('Name of the new note'));
  if (!name) return;
  const folder = state.open ? folderOf(state.open.path) : '';
  const path = folder ? `${folder}/${name}` : name;
  if (state.entries.has(path)) return toast(`${path} is there already.`, { error: true });
  try {
    const res = await send('PUT', fileURL(path, { scope }), {
      body: `# ${titleOf(name)}\n`,
      headers: { 'content-type': 'text/plain; charset=utf-8', 'x-vault-client': client },
    });
    if (!res.ok) throw await refusal(res);
    await refresh();
    await openNote(path);
    startEditing();
  } catch (e) {
    fail(e);
  }
}

async function renameNote() {
  const open = state.open;
  if (!open) return;
  const name = noteName(prompt('New name', titleOf(open.path)));
  if (!name || name === baseName(open.path)) return;
  const folder = folderOf(open.path);
  const to = folder ? `${folder}/${name}` : name;
  try {
    await json('POST', withScope('/api/docs/vault/rename'), { from: open.path, to });
    await refresh();
    await openNote(to);
  } catch (e) {
    fail(e);
  }
}

async function trashNote() {
  const open = state.open;
  if (!open || !confirm(`Move ${titleOf(open.path)} to the trash?`)) return;
  try {
    await json('POST', withScope('/api/docs/vault/trash'), { path: open.path });
    state.open = null;
    state.editing = false;
    history.replaceState(null, '', location.pathname + location.search);
    await refresh();
    showNote();
  } catch (e) {
    fail(e);
  }
}

// The vault and its changes.

async function refresh() {
  const snap = await json('GET', withScope('/api/docs/vault/snapshot'));
  state.entries = new Map(snap.entries.map((e) => [e.path, e]));
  renderTree();
  loadTitles();
}

// A note that is a document goes by its title; any other by its file name.
const shownTitle = (path) => (state.titles && state.titles.get(path)) || titleOf(path);

let titlesTimer = 0;
async function loadTitles() {
  clearTimeout(titlesTimer);
  titlesTimer = 0;
  try {
    const list = await json('GET', '/api/docs');
    state.titles = noteTitles(list && list.docs, scope);
  } catch {
    return; // file names stand in
  }
  renderTree();
  if (state.open) $('note-title').textContent = shownTitle(state.open.path);
}
// Changes come in bursts: the titles are read once the burst is over.
const loadTitlesSoon = () => {
  clearTimeout(titlesTimer);
  titlesTimer = setTimeout(loadTitles, 300);
};

async function renewToken() {
  try {
    state.info = await json('GET', `/api/docs/vault${scopeQuery}`);
    state.token = state.info.readToken;
  } catch {
    /* the next renewal tries again */
  }
}

function follow() {
  const events = new EventSource(withScope('/api/docs/vault/stream'));
  let first = true;
  events.addEventListener('hello', () => {
    $('live').classList.add('on');
    // What changed while the stream was down is not replayed: read it all.
    if (!first) refresh().catch(() => undefined);
    first = false;
  });
  events.addEventListener('changes', (ev) => {
    let changes;
    try {
      changes = JSON.parse(ev.data);
    } catch {
      return;
    }
    if (!Array.isArray(changes)) return;
    applyChanges(state.entries, changes);
    renderTree();
    loadTitlesSoon();
    const open = state.open;
    if (!open) return;
    const mine = changes.find((c) => c.entry && c.entry.path === open.path);
    if (!mine || mine.client === client) return;
    if (mine.kind === 'delete') {
      toast('This note was moved or removed elsewhere.', { error: true });
    } else if (state.editing) {
      if (state.conflict) return;
      toast('This note changed elsewhere while you edit it.', {
        error: true,
        action: { label: 'Reload', run: () => openNote(open.path) },
      });
    } else {
      openNote(open.path);
    }
  });
  events.addEventListener('error', () => $('live').classList.remove('on'));
}

async function main() {
  const theme = cfg.theme === 'light' ? 'light' : 'dark';
  document.documentElement.dataset.theme = theme;
  if (cfg.mobile === true) document.body.classList.add('mobile');
  $('tree-toggle').addEventListener('click', () => document.body.classList.toggle('show-tree'));
  $('new-note').addEventListener('click', newNote);
  $('edit').addEventListener('click', startEditing);
  $('rename').addEventListener('click', renameNote);
  $('trash').addEventListener('click', trashNote);
  $('editor').addEventListener('submit', save);
  $('cancel').addEventListener('click', () => {
    state.editing = false;
    showNote();
  });
  try {
    state.info = await json('GET', `/api/docs/vault${scopeQuery}`);
  } catch (e) {
    if (e.value && e.value.reason === 'not-migrated') return startFlat();
    $('reader-empty').textContent = e.message;
    return;
  }
  state.token = state.info.readToken;
  $('vault-name').textContent = state.info.name || scope || 'Vault';
  document.title = `${state.info.name || 'Vault'} · kelm`;
  // A token lives an hour; a new one is asked for well before.
  setInterval(renewToken, 50 * 60 * 1000);
  await refresh();
  follow();
  setUpPanel((saved) => {
    state.info.settings = saved;
    renderTree();
  });
  runPlugins({ files, client }).catch(fail);
  const fromHash = safeDecode(location.hash.slice(1));
  const first = typeof cfg.note === 'string' && cfg.note ? cfg.note : fromHash;
  if (first && state.entries.has(first)) await openNote(first);
  else showNote();
  registerWorker();
}

// A store not yet in a vault: its documents are read through the documents
// API, as they are sent, and nothing here changes them.
async function startFlat() {
  state.flat = true;
  state.flatIds = new Map();
  for (const id of ['new-note', 'edit', 'rename', 'trash']) $(id).style.display = 'none';
  $('vault-name').textContent = 'Documents';
  $('reader-empty').textContent =
    'These documents are not in a vault yet: they show here as they are sent, to read. kelm doc migrate makes them a vault to edit.';
  await refreshFlat();
  setInterval(() => refreshFlat().catch(() => undefined), 3000);
  const fromHash = safeDecode(location.hash.slice(1));
  if (fromHash && state.entries.has(fromHash)) await openNote(fromHash);
  else showNote();
}

async function refreshFlat() {
  const list = await json('GET', '/api/docs');
  const { entries, ids, titles } = flatEntries(list && list.docs);
  state.entries = entries;
  state.flatIds = ids;
  state.titles = titles;
  renderTree();
}

main().catch(fail);
