// The terminal page: one live terminal of the shared session over /ws, the
// session's windows as tabs, the multiplexer's actions in a menu, and a key
// row for the keys a phone keyboard lacks.
import { Terminal } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import './terminal.css';
import * as api from './lib/api.js';
import { actionInfo, argFor, offered } from './lib/actions.js';
import { pageConfig } from './lib/config.js';
import { clientId, deviceId, deviceName } from './lib/ids.js';
import { arrow, ctrlOf, keyRow } from './lib/keys.js';
import * as proto from './lib/protocol.js';
import { commandIcon, registerWorker, showAccount, store, stored, storedNumber, toast, whileVisible } from './lib/page.js';

const cfg = pageConfig();
const session = typeof cfg.session === 'string' ? cfg.session : '';
const actions = Array.isArray(cfg.actions) ? cfg.actions : [];
const has = (action) => actions.includes(action);
const client = clientId();
const decoder = new TextDecoder();

const $ = (id) => document.getElementById(id);
const screenEl = $('screen');
const terminalEl = $('terminal');

// --- the terminal ---

const fontFamily = '"JetBrains Mono", ui-monospace, "DejaVu Sans Mono", Menlo, Consolas, monospace';
const narrow = window.matchMedia('(max-width: 600px)').matches;
let fontSize = Math.min(28, Math.max(9, storedNumber('kelm.fontSize', narrow ? 13 : 14)));

const term = new Terminal({
  fontFamily,
  fontSize,
  cursorBlink: true,
  scrollback: 5000,
  macOptionIsMeta: true,
  theme: {
    background: '#0b0d12',
    foreground: '#d7dce5',
    cursor: '#7dd3fc',
    cursorAccent: '#0b0d12',
    selectionBackground: 'rgba(125, 211, 252, 0.3)',
    black: '#1c2130',
    red: '#f87171',
    green: '#86efac',
    yellow: '#fcd34d',
    blue: '#7aa2f7',
    magenta: '#c4a7e7',
    cyan: '#7dd3fc',
    white: '#d7dce5',
    brightBlack: '#4b5468',
    brightRed: '#fca5a5',
    brightGreen: '#bbf7d0',
    brightYellow: '#fde68a',
    brightBlue: '#a5c0ff',
    brightMagenta: '#ddd0f5',
    brightCyan: '#bae6fd',
    brightWhite: '#ffffff',
  },
});
const fit = new FitAddon();
term.loadAddon(fit);

let fitQueued = false;
function refit() {
  if (fitQueued) return;
  fitQueued = true;
  requestAnimationFrame(() => {
    fitQueued = false;
    if (!fit.proposeDimensions()) return; // not laid out (hidden)
    fit.fit();
  });
}

// Keep the page inside the visual viewport, which shrinks when a phone's
// keyboard opens; the terminal then refits to the rows that remain visible.
function followViewport() {
  const vv = window.visualViewport;
  if (!vv) return;
  const root = document.documentElement.style;
  root.setProperty('--view-height', `${Math.round(vv.height)}px`);
  root.setProperty('--view-top', `${Math.round(vv.offsetTop)}px`);
}

// --- the link to the agent ---

const High = 1 << 20; // output bytes the emulator may have queued before ttyd is asked to pause
const Low = 1 << 17;

const link = {
  ws: null,
  attempt: 0,
  openedAt: 0,
  connecting: false,
  ready: false, // the first message went out: others may follow
  retryTimer: 0,
  countdownTimer: 0,
  output: null, // output bytes of this connection that the emulator has not drawn yet
};

function setState(state) {
  $('link-state').className = `dot ${state}`;
  $('link-state').title = { open: 'Connected', connecting: 'Connecting', closed: 'Not connected' }[state];
}

function send(bytes) {
  if (link.ready && link.ws && link.ws.readyState === WebSocket.OPEN) link.ws.send(bytes);
}

function socketURL() {
  const q = api.query({ session, client, device: deviceName(), did: deviceId() });
  return `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/ws?${q}`;
}

function stopWaiting() {
  clearTimeout(link.retryTimer);
  clearInterval(link.countdownTimer);
  link.retryTimer = 0;
}

async function connect() {
  stopWaiting();
  if (link.ws || link.connecting) return;
  link.connecting = true;
  setState('connecting');
  let token = '';
  try {
    const answer = await api.get('/token');
    token = answer && typeof answer.token === 'string' ? answer.token : '';
  } catch (e) {
    link.connecting = false;
    if (e.status === 401) return; // the page reloads into the login page
    return ended(1006, '', false);
  }
  const ws = new WebSocket(socketURL(), ['tty']);
  ws.binaryType = 'arraybuffer';
  link.ws = ws;
  link.connecting = false;
  link.ready = false;
  let opened = false;
  ws.onopen = () => {
    opened = true;
    link.openedAt = Date.now();
    link.output = { pending: 0, paused: false };
    // The multiplexer redraws the whole screen for a new attach; modes left
    // from the last connection must not colour it.
    term.reset();
    // Sized before the first message, which carries the size; a resize
    // message ahead of it would be taken for it.
    if (fit.proposeDimensions()) fit.fit();
    ws.send(proto.hello(token, term.cols, term.rows));
    link.ready = true;
    setState('open');
    hideNotice();
    checkBuild();
    refreshWindows();
    appLook(ws);
  };
  ws.onmessage = (event) => receive(proto.parse(event.data));
  ws.onclose = (event) => {
    if (link.ws !== ws) return;
    link.ws = null;
    link.ready = false;
    ended(event.code, event.reason, opened);
  };
}

// The page draws its own window tabs: the multiplexer's status line would
// only repeat them, under the name of this page's own view session. The view
// exists once the attach has run, so "no view yet" is asked again.
async function appLook(ws) {
  for (let attempt = 0; attempt < 10 && link.ws === ws; attempt++) {
    try {
      await api.post('/api/view', { session, client, ui: true });
      return;
    } catch (e) {
      if (e.status !== 409) return;
    }
    await new Promise((r) => setTimeout(r, 300));
  }
}

function receive(message) {
  if (!message) return;
  switch (message.type) {
    case proto.Input: {
      // A program that prints faster than the page draws (a phone, a big
      // file) is paused at ttyd until the emulator has caught up.
      const data = message.payload;
      const output = link.output;
      if (!output) break;
      output.pending += data.length;
      term.write(data, () => {
        output.pending -= data.length;
        if (output.paused && output.pending < Low && output === link.output) {
          output.paused = false;
          send(proto.resume());
        }
      });
      if (!output.paused && output.pending > High) {
        output.paused = true;
        send(proto.pause());
      }
      break;
    }
    case proto.Resize:
      $('link-state').title = `Connected: ${decoder.decode(message.payload)}`;
      break;
    case proto.Pause:
      applyPreferences(decoder.decode(message.payload));
      break;
  }
}

// ttyd's preferences are options of the emulator; only the ones that change
// how it looks are taken, so a preference cannot break the page.
function applyPreferences(text) {
  let prefs;
  try {
    prefs = JSON.parse(text);
  } catch {
    return;
  }
  if (!prefs || typeof prefs !== 'object') return;
  if (typeof prefs.fontSize === 'number' && !stored('kelm.fontSize')) setFontSize(prefs.fontSize, false);
  if (typeof prefs.cursorBlink === 'boolean') term.options.cursorBlink = prefs.cursorBlink;
  if (['block', 'underline', 'bar'].includes(prefs.cursorStyle)) term.options.cursorStyle = prefs.cursorStyle;
}

function ended(code, reason, opened) {
  setState('closed');
  if (opened && Date.now() - link.openedAt > 10_000) link.attempt = 0;
  const info = proto.closeInfo(code, reason);
  if (info.retry === 'auto') {
    const delay = info.soon && link.attempt === 0 ? 0.5 : proto.backoff(link.attempt);
    link.attempt++;
    retryIn(info.text, delay);
  } else if (info.retry === 'manual') {
    showNotice(info.text, 'Open again', () => {
      link.attempt = 0;
      connect();
    });
  } else {
    showNotice(info.text, 'Reload', () => location.reload());
  }
}

function retryIn(text, seconds) {
  const until = Date.now() + seconds * 1000;
  const tell = () => {
    const left = Math.ceil((until - Date.now()) / 1000);
    showNotice(left > 0 ? `${text} Trying again in ${left} s.` : `${text} Trying again…`, 'Try now', () => {
      link.attempt = 0;
      connect();
    });
  };
  tell();
  clearInterval(link.countdownTimer);
  link.countdownTimer = setInterval(tell, 1000);
  link.retryTimer = setTimeout(connect, seconds * 1000);
}

let noticeRun = null;
function showNotice(text, button, run) {
  $('notice-text').textContent = text;
  $('notice-action').textContent = button;
  noticeRun = run;
  $('notice').hidden = false;
}
function hideNotice() {
  $('notice').hidden = true;
}
$('notice-action').addEventListener('click', () => noticeRun && noticeRun());

// A phone that wakes the page or finds the network again should not wait
// out a long back-off.
function reconnectNow() {
  if (!link.retryTimer) return;
  link.attempt = 0;
  connect();
}
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible') reconnectNow();
});
window.addEventListener('online', reconnectNow);

// The pages on disk changed under the running agent: offer the new ones.
async function checkBuild() {
  try {
    const v = await api.get('/api/version');
    if (v && cfg.build && v.build && v.build !== cfg.build)
      toast('This page has a newer version.', { action: { label: 'Reload', run: () => location.reload() } });
  } catch {
    /* the version answer is a courtesy here */
  }
}

// --- input ---

let ctrlArmed = false;
let scrolledBack = false;

function armCtrl(on) {
  ctrlArmed = on;
  const b = document.querySelector('[data-key="ctrl"]');
  if (b) {
    b.classList.toggle('armed', on);
    b.setAttribute('aria-pressed', String(on));
  }
}

async function sendInput(text) {
  // Typing after a swipe back through the history means "back to the
  // prompt", as on any terminal; the multiplexer would keep its scroll mode.
  if (scrolledBack && has('scroll-end')) {
    await runAction('scroll-end');
  }
  send(proto.input(text));
}

term.onData((data) => {
  if (ctrlArmed) {
    armCtrl(false);
    const c = ctrlOf(data);
    if (c !== null) data = c;
  }
  sendInput(data);
});
term.onBinary((data) => send(proto.binaryInput(data)));
term.onResize(({ cols, rows }) => send(proto.resize(cols, rows)));

let oscTitle = '';
term.onTitleChange((title) => {
  oscTitle = title;
  showTitle();
});
function showTitle() {
  const name = session || 'kelm';
  document.title = oscTitle ? `${oscTitle} · ${name}` : `${name} · kelm`;
}

function pressKey(key) {
  if (key.modifier) return armCtrl(!ctrlArmed);
  const ctrl = ctrlArmed;
  armCtrl(false);
  if (key.arrow) return sendInput(arrow(key.arrow, term.modes.applicationCursorKeysMode, ctrl));
  sendInput(key.send);
}

function buildKeyRow() {
  const row = $('keys');
  for (const key of keyRow) {
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = key.label;
    b.dataset.key = key.id;
    if (key.title) b.setAttribute('aria-label', key.title);
    if (key.modifier) b.setAttribute('aria-pressed', 'false');
    let delay = 0, repeat = 0;
    const stop = () => {
      clearTimeout(delay);
      clearInterval(repeat);
    };
    // Pressing a key must not take the focus from the terminal, or a phone
    // closes its keyboard at every tap.
    b.addEventListener('pointerdown', (e) => {
      e.preventDefault();
      pressKey(key);
      if (key.repeat) {
        stop();
        delay = setTimeout(() => (repeat = setInterval(() => pressKey(key), 60)), 400);
      }
    });
    b.addEventListener('mousedown', (e) => e.preventDefault());
    for (const end of ['pointerup', 'pointercancel', 'pointerleave']) b.addEventListener(end, stop);
    // Enter or Space on a focused key (no pointer).
    b.addEventListener('click', (e) => {
      if (e.detail === 0) pressKey(key);
    });
    row.append(b);
  }
  const coarse = window.matchMedia('(pointer: coarse)').matches;
  const choice = stored('kelm.keys');
  showKeys(choice === null ? coarse : choice === '1');
}

function showKeys(on) {
  $('keys').classList.toggle('shown', on);
  $('show-keys').checked = on;
  refit();
}

// Swiping over the terminal, or turning a mouse wheel over it, scrolls the
// multiplexer's history: the screen shows the multiplexer's own drawing, so
// the emulator has no history of its own to scroll.
function scrollGestures() {
  if (!has('scroll-up') || !has('scroll-down')) return;
  let owed = 0; // lines: above 0 back into the history, below 0 towards the live screen
  let busy = false;
  const flush = async () => {
    if (busy) return;
    busy = true;
    while (owed !== 0) {
      const lines = owed;
      owed = 0;
      // On the live screen there is nothing below to scroll to.
      if (lines < 0 && !scrolledBack) continue;
      await runAction(lines > 0 ? 'scroll-up' : 'scroll-down', Math.abs(lines));
    }
    busy = false;
  };
  const rowHeight = () => terminalEl.clientHeight / term.rows;

  let touch = null;
  screenEl.addEventListener(
    'touchstart',
    (e) => {
      touch = e.touches.length === 1 ? { y: e.touches[0].clientY, moved: false } : null;
    },
    { passive: true, capture: true },
  );
  screenEl.addEventListener(
    'touchmove',
    (e) => {
      if (!touch || e.touches.length !== 1) return;
      const y = e.touches[0].clientY;
      if (!touch.moved && Math.abs(y - touch.y) < 12) return;
      touch.moved = true;
      e.preventDefault();
      e.stopPropagation();
      const lines = Math.trunc((y - touch.y) / rowHeight());
      if (lines === 0) return;
      touch.y += lines * rowHeight();
      owed += lines;
      flush();
    },
    { passive: false, capture: true },
  );
  screenEl.addEventListener('touchend', () => (touch = null), { capture: true });

  let wheel = 0;
  screenEl.addEventListener(
    'wheel',
    (e) => {
      if (e.ctrlKey) return; // pinch zoom
      e.preventDefault();
      e.stopPropagation();
      const px = e.deltaMode === 1 ? e.deltaY * rowHeight() : e.deltaMode === 2 ? e.deltaY * terminalEl.clientHeight : e.deltaY;
      wheel -= px / rowHeight();
      const lines = Math.trunc(wheel);
      if (lines === 0) return;
      wheel -= lines;
      owed += lines;
      flush();
    },
    { passive: false, capture: true },
  );
}

function setScrolledBack(on) {
  scrolledBack = on;
  $('live').hidden = !on || !has('scroll-end');
}
$('live').addEventListener('click', () => runAction('scroll-end'));

// --- windows and actions ---

let windows = [];
let shownWindows = '';

async function refreshWindows() {
  let list;
  try {
    list = await api.get(`/api/windows?${api.query({ session, client })}`);
  } catch {
    return;
  }
  windows = Array.isArray(list) ? list : [];
  renderWindows();
}

let refreshTimer = 0;
function refreshWindowsSoon() {
  clearTimeout(refreshTimer);
  refreshTimer = setTimeout(refreshWindows, 250);
}

function renderWindows() {
  const key = JSON.stringify(windows.map((w) => [w.index, w.name, w.active, w.icon, w.zoomed]));
  if (key === shownWindows) return;
  shownWindows = key;
  const nav = $('windows');
  nav.replaceChildren();
  for (const w of windows) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = w.active ? 'tab active' : 'tab';
    b.setAttribute('aria-current', w.active ? 'true' : 'false');
    b.title = `${w.index}: ${w.name}${w.command ? ` (${w.command})` : ''}`;
    const icon = commandIcon(w.icon);
    if (icon) b.append(icon);
    const index = document.createElement('span');
    index.className = 'index';
    index.textContent = String(w.index);
    const name = document.createElement('span');
    name.className = 'name';
    name.textContent = (w.name || '') + (w.zoomed ? ' ⤢' : '');
    b.append(index, name);
    if (has('goto-window'))
      b.addEventListener('click', () => {
        if (w.active) return;
        windows = windows.map((x) => ({ ...x, active: x.index === w.index }));
        renderWindows();
        runAction('goto-window', w.index);
        term.focus();
      });
    nav.append(b);
  }
  const active = nav.querySelector('.tab.active');
  if (active) active.scrollIntoView({ block: 'nearest', inline: 'nearest' });
}

async function runAction(action, arg) {
  const body = { session, action, client };
  if (arg !== undefined) body.arg = arg;
  try {
    await api.post('/api/action', body);
  } catch (e) {
    const label = actionInfo[action] ? actionInfo[action].label.replace(/…$/, '') : action;
    toast(`${label}: ${e.message}`, { error: true });
    return false;
  } finally {
    refreshWindowsSoon();
  }
  if (action === 'scroll-end') setScrolledBack(false);
  if (action === 'scroll-up') setScrolledBack(true);
  return true;
}

async function chooseAction(action) {
  const info = actionInfo[action];
  $('menu').close();
  if (info.confirm && !window.confirm(info.confirm)) return;
  let arg = info.arg;
  if (info.ask) {
    const current = windows.find((w) => w.active);
    const suggested = action === 'rename-window' && current ? current.name : '';
    arg = argFor(action, window.prompt(info.ask, suggested));
    if (arg === undefined) return;
  }
  await runAction(action, arg);
  term.focus();
}

function buildMenu() {
  $('menu-session').textContent = session || 'default session';
  $('menu-mux').textContent = typeof cfg.muxLabel === 'string' ? cfg.muxLabel : cfg.mux || '';
  const box = $('menu-actions');
  for (const { group, actions: names } of offered(actions)) {
    const section = document.createElement('section');
    section.className = 'sheet-group';
    const h = document.createElement('h2');
    h.textContent = group;
    const grid = document.createElement('div');
    grid.className = 'sheet-actions';
    for (const name of names) {
      const b = document.createElement('button');
      b.type = 'button';
      b.textContent = actionInfo[name].label;
      b.dataset.action = name;
      if (actionInfo[name].confirm) b.classList.add('danger');
      b.addEventListener('click', () => chooseAction(name));
      grid.append(b);
    }
    section.append(h, grid);
    box.append(section);
  }
  $('menu-button').addEventListener('click', () => $('menu').showModal());
  // A tap on the backdrop closes the sheet.
  $('menu').addEventListener('click', (e) => {
    if (e.target === $('menu')) $('menu').close();
  });
  $('font-size').textContent = String(fontSize);
  $('font-smaller').addEventListener('click', () => setFontSize(fontSize - 1, true));
  $('font-larger').addEventListener('click', () => setFontSize(fontSize + 1, true));
  $('show-keys').addEventListener('change', (e) => {
    store('kelm.keys', e.target.checked ? '1' : '0');
    showKeys(e.target.checked);
  });
  if (has('new-window')) {
    $('new-window').hidden = false;
    $('new-window').addEventListener('click', async () => {
      await runAction('new-window');
      term.focus();
    });
  }
}

function setFontSize(size, remember) {
  fontSize = Math.min(28, Math.max(9, Math.round(size)));
  term.options.fontSize = fontSize;
  $('font-size').textContent = String(fontSize);
  if (remember) store('kelm.fontSize', fontSize);
  refit();
}

// --- start ---

async function start() {
  $('session-name').textContent = session || 'kelm';
  showTitle();
  showAccount(cfg);
  buildMenu();
  buildKeyRow();
  followViewport();
  window.visualViewport?.addEventListener('resize', followViewport);
  window.visualViewport?.addEventListener('scroll', followViewport);
  // The cells are measured with the terminal font, so it must be there first;
  // a font that does not come in time leaves the fallback in use.
  const fonts = Promise.all([
    document.fonts.load(`${fontSize}px "JetBrains Mono"`),
    document.fonts.load(`bold ${fontSize}px "JetBrains Mono"`),
  ]).catch(() => undefined);
  await Promise.race([fonts, new Promise((r) => setTimeout(r, 2500))]);
  term.open(terminalEl);
  new ResizeObserver(refit).observe(terminalEl);
  if (fit.proposeDimensions()) fit.fit();
  scrollGestures();
  term.focus();
  window.kelmTerminal = term; // the browser tests read the screen through it
  connect();
  whileVisible(refreshWindows, 3000);
  registerWorker();
}

start();
