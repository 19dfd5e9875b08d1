// The vault page's community plugins: the ones the vault's own
// .obsidian/community-plugins.json enables run each in a frame of its own
// (an opaque origin: no cookie, no way to the agent's API), and reach the
// vault only through the requests this page checks and makes for them. The
// panel lists the catalog, installs what the person confirms, removes, and
// holds the vault's settings.
import { call } from './lib/api.js';
import { toast } from './lib/page.js';
import { checkAsk, enabledPlugins } from './lib/plugins.js';
import { encodePath } from './lib/vault.js';

const $ = (id) => document.getElementById(id);
const fileURL = (path) => `/api/docs/vault/file/${encodePath(path)}`;

async function readFile(path) {
  const res = await fetch(fileURL(path), { credentials: 'same-origin', cache: 'no-store' });
  if (!res.ok) throw new Error(res.status === 404 ? `no file ${path}` : `HTTP ${res.status}`);
  return res.text();
}

async function writeFile(path, text, client) {
  const res = await fetch(fileURL(path), {
    method: 'PUT',
    body: text,
    credentials: 'same-origin',
    headers: { 'x-vault-client': client },
  });
  if (!res.ok) {
    let message = `HTTP ${res.status}`;
    try {
      message = (await res.json()).error || message;
    } catch {
      /* not JSON */
    }
    throw new Error(message);
  }
}

function failedLine(id, message) {
  const line = document.createElement('p');
  line.className = 'plugin-failed';
  line.dataset.plugin = id;
  line.textContent = `The plugin ${id} could not run: ${message}`;
  $('plugin-lines').append(line);
}

// Runs what the frame asks, after checking it.
async function answerAsk(id, kind, args, { files, client }) {
  const ask = checkAsk(kind, args);
  if (ask.error) throw new Error(ask.error);
  const dataPath = `.obsidian/plugins/${id}/data.json`;
  switch (ask.kind) {
    case 'list':
      return [...files()];
    case 'read':
      return readFile(ask.path);
    case 'create':
      if (files().has(ask.path)) throw new Error('File already exists.');
      return writeFile(ask.path, ask.data, client);
    case 'modify':
      return writeFile(ask.path, ask.data, client);
    case 'loadData':
      try {
        return JSON.parse(await readFile(dataPath));
      } catch {
        return null;
      }
    case 'saveData':
      return writeFile(dataPath, ask.data, client);
    case 'http':
      return call('POST', '/api/docs/vault/http', ask.fetch);
    default:
      throw new Error('not asked');
  }
}

function runPlugin(id, manifest, code, frameScript, ctx) {
  const frame = document.createElement('iframe');
  frame.sandbox = 'allow-scripts';
  frame.title = `plugin ${id}`;
  frame.dataset.plugin = id;
  frame.className = 'plugin-frame';
  const onMessage = async (ev) => {
    if (ev.source !== frame.contentWindow) return;
    const m = ev.data || {};
    if (m.type === 'kelm-plugin-ready') {
      frame.contentWindow.postMessage({ type: 'kelm-plugin-load', manifest, code }, '*');
    } else if (m.type === 'kelm-plugin-notice') {
      toast(`${manifest.name || id}: ${String(m.text).slice(0, 300)}`);
    } else if (m.type === 'kelm-plugin-failed') {
      failedLine(id, String(m.error).slice(0, 300));
    } else if (m.type === 'kelm-plugin-loaded') {
      frame.dataset.loaded = '1';
    } else if (m.type === 'kelm-plugin-ask') {
      let reply;
      try {
        reply = { ok: true, value: await answerAsk(id, m.kind, m.args, ctx) };
      } catch (e) {
        reply = { ok: false, error: String((e && e.message) || e) };
      }
      frame.contentWindow?.postMessage({ type: 'kelm-plugin-answer', id: m.id, ...reply }, '*');
    }
  };
  window.addEventListener('message', onMessage);
  frame.srcdoc = `<!doctype html><meta charset="utf-8"><script src="${frameScript}"></script>`;
  $('plugin-frames').append(frame);
}

// Starts the enabled plugins of the vault, each in its frame.
export async function runPlugins(ctx) {
  const frameScript = document.querySelector('meta[name="kelm-plugin-frame"]')?.content;
  if (!frameScript || !ctx.files().has('.obsidian/community-plugins.json')) return;
  let ids = [];
  try {
    ids = enabledPlugins(await readFile('.obsidian/community-plugins.json'));
  } catch {
    return;
  }
  for (const id of ids) {
    try {
      const manifest = JSON.parse(await readFile(`.obsidian/plugins/${id}/manifest.json`));
      const code = await readFile(`.obsidian/plugins/${id}/main.js`);
      runPlugin(id, manifest && typeof manifest === 'object' ? manifest : {}, code, frameScript, ctx);
    } catch (e) {
      failedLine(id, e.message);
    }
  }
}

// The panel.

function row(text, sub, button) {
  const li = document.createElement('li');
  const name = document.createElement('div');
  name.className = 'plugin-name';
  name.textContent = text;
  const small = document.createElement('small');
  small.textContent = sub;
  name.append(small);
  li.append(name, button);
  return li;
}

function button(label, run, cls = '') {
  const b = document.createElement('button');
  b.type = 'button';
  b.textContent = label;
  if (cls) b.className = cls;
  b.addEventListener('click', () => run().catch((e) => toast(e.message, { error: true })));
  return b;
}

async function loadPanel(onSettings) {
  const settings = await call('GET', '/api/docs/vault/settings');
  $('show-briefs').checked = settings.showBriefs === true;
  $('plugins-status').textContent = 'Loading the plugin catalog…';
  let listing;
  try {
    listing = await call('GET', '/api/docs/vault/plugins');
  } catch (e) {
    $('plugins-status').textContent = e.message;
    return;
  }
  $('plugins-status').textContent = '';
  const installed = $('plugins-installed');
  installed.replaceChildren();
  for (const [id, m] of Object.entries(listing.installed || {}))
    installed.append(
      row(`${m.name || id} ${m.version || ''}`, id, button('Remove', async () => {
        if (!confirm(`Remove the plugin ${m.name || id}?`)) return;
        await call('DELETE', `/api/docs/vault/plugins?id=${encodeURIComponent(id)}`);
        toast(`Removed ${m.name || id}.`);
        await loadPanel(onSettings);
      }, 'danger')),
    );
  const render = () => {
    const want = $('plugins-search').value.trim().toLowerCase();
    const list = $('plugins-catalog');
    list.replaceChildren();
    const shown = (listing.plugins || [])
      .filter((p) => !want || `${p.name} ${p.description} ${p.author}`.toLowerCase().includes(want))
      .slice(0, 50);
    for (const p of shown)
      list.append(
        row(p.name, `${p.author} · ${p.repo} · ${p.description}`, button('Install', async () => {
          // Installing runs the repository's code in this page's frames: the
          // person says yes to the very plugin and repository.
          if (!confirm(`Install the plugin ${p.name} from github.com/${p.repo}? Its code will run in this vault page.`))
            return;
          const got = await call('POST', '/api/docs/vault/plugins', { id: p.id, repo: p.repo });
          toast(`Installed ${got.manifest.name || p.id} ${got.manifest.version}.`);
          await loadPanel(onSettings);
        })),
      );
  };
  $('plugins-search').oninput = render;
  render();
}

export function setUpPanel(onSettings) {
  $('plugins-open').addEventListener('click', () => {
    const panel = $('plugins-panel');
    panel.hidden = !panel.hidden;
    if (!panel.hidden) loadPanel(onSettings).catch((e) => toast(e.message, { error: true }));
  });
  $('show-briefs').addEventListener('change', async (ev) => {
    try {
      const saved = await call('PATCH', '/api/docs/vault/settings', { showBriefs: ev.target.checked });
      onSettings(saved);
    } catch (e) {
      toast(e.message, { error: true });
    }
  });
}
