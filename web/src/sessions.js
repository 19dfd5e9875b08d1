// The sessions page: every session of the multiplexer, a way to start a new
// one, end one, and open one's terminal.
import './sessions.css';
import * as api from './lib/api.js';
import { pageConfig } from './lib/config.js';
import { commandIcon, registerWorker, showAccount, whileVisible } from './lib/page.js';

const cfg = pageConfig();
const $ = (id) => document.getElementById(id);
const namePattern = /^[A-Za-z0-9_-]{1,64}$/;

let shown = '';
let fresh = '';

function tell(text) {
  $('message').textContent = text;
  $('message').hidden = !text;
}

function ago(unixSeconds) {
  const s = Math.max(0, Math.round(Date.now() / 1000 - unixSeconds));
  if (s < 60) return 'just now';
  if (s < 3600) return `${Math.floor(s / 60)} min ago`;
  if (s < 86400) return `${Math.floor(s / 3600)} h ago`;
  return `${Math.floor(s / 86400)} d ago`;
}

function facts(s) {
  const out = [];
  out.push(s.windows === 1 ? '1 window' : `${s.windows} windows`);
  if (s.agents) out.push(s.agents === 1 ? '1 agent' : `${s.agents} agents`);
  if (s.attached) out.push(`${s.attached} attached`);
  if (s.created) out.push(`started ${ago(s.created)}`);
  return out.join(' · ');
}

function render(list) {
  const key = JSON.stringify([list, fresh, Math.floor(Date.now() / 60000)]);
  if (key === shown) return;
  shown = key;
  const ul = $('sessions');
  ul.replaceChildren();
  for (const s of list) {
    if (typeof s.name !== 'string') continue;
    const li = document.createElement('li');
    li.className = s.name === fresh ? 'item new' : 'item';
    li.dataset.session = s.name;
    const open = document.createElement('a');
    open.className = 'open';
    open.href = `/s/${encodeURIComponent(s.name)}/`;
    const glyph = document.createElement('span');
    glyph.className = 'glyph';
    const icon = commandIcon(s.icon);
    if (icon) glyph.append(icon);
    else glyph.textContent = '>_';
    open.append(glyph);
    const what = document.createElement('span');
    what.className = 'what';
    const name = document.createElement('span');
    name.className = 'name';
    name.textContent = s.name;
    const line = document.createElement('span');
    line.className = 'facts';
    line.textContent = facts(s);
    what.append(name, line);
    open.append(what);
    const end = document.createElement('button');
    end.type = 'button';
    end.className = 'end';
    end.textContent = 'End';
    end.setAttribute('aria-label', `End session ${s.name}`);
    end.addEventListener('click', () => endSession(s.name));
    li.append(open, end);
    ul.append(li);
  }
  $('empty').hidden = list.length > 0;
}

async function refresh() {
  try {
    const list = await api.get('/api/sessions');
    render(Array.isArray(list) ? list : []);
    if ($('message').dataset.kind === 'reach') tell('');
  } catch (e) {
    $('message').dataset.kind = 'reach';
    tell(e.message);
  }
}

async function endSession(name) {
  if (!window.confirm(`End session ${name}? Everything running in it stops.`)) return;
  try {
    await api.del(`/api/sessions/${encodeURIComponent(name)}`);
    tell('');
  } catch (e) {
    tell(e.message);
  }
  refresh();
}

async function create(event) {
  event.preventDefault();
  const input = $('new-name');
  const name = input.value.trim();
  if (!namePattern.test(name)) {
    tell('A session name is 1 to 64 letters, digits, "_" or "-".');
    return;
  }
  const button = event.submitter || $('create').querySelector('button');
  button.disabled = true;
  try {
    await api.post('/api/sessions', { name });
    input.value = '';
    fresh = name;
    $('message').dataset.kind = '';
    tell('');
  } catch (e) {
    tell(e.message);
  } finally {
    button.disabled = false;
  }
  refresh();
}

async function host() {
  try {
    const v = await api.get('/api/version');
    if (v && typeof v.hostname === 'string') {
      $('host').textContent = v.hostname;
      document.title = `Sessions on ${v.hostname} · kelm`;
    }
  } catch {
    /* the machine's name is only a heading */
  }
}

showAccount(cfg);
$('create').addEventListener('submit', create);
host();
whileVisible(refresh, 5000);
registerWorker();
