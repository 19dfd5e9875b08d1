// The frame one community plugin runs in: an opaque origin (the page makes it
// with sandbox="allow-scripts" alone), so the plugin has no cookie, no
// storage of the page's and no way to the agent's API. It reaches the vault
// only through the page, which checks every request: the vault's notes
// (read, list, create, modify), the plugin's own data file, fetches through
// the agent's plugin fetch, and notices. Anything more of the app is not
// here, and a plugin that needs it fails in its frame.

let seq = 0;
const waiting = new Map();

function ask(kind, args = {}) {
  const id = ++seq;
  return new Promise((resolve, reject) => {
    waiting.set(id, { resolve, reject });
    window.parent.postMessage({ type: 'kelm-plugin-ask', id, kind, args }, '*');
  });
}

class TFile {
  constructor(path) {
    this.path = path;
    this.name = path.slice(path.lastIndexOf('/') + 1);
    const dot = this.name.lastIndexOf('.');
    this.basename = dot > 0 ? this.name.slice(0, dot) : this.name;
    this.extension = dot > 0 ? this.name.slice(dot + 1) : '';
  }
}

const pathOf = (file) => (typeof file === 'string' ? file : file && file.path);

const vault = {
  async read(file) {
    return ask('read', { path: pathOf(file) });
  },
  async cachedRead(file) {
    return ask('read', { path: pathOf(file) });
  },
  async create(path, data) {
    await ask('create', { path, data: String(data) });
    return new TFile(path);
  },
  async modify(file, data) {
    await ask('modify', { path: pathOf(file), data: String(data) });
  },
  async list() {
    return ask('list');
  },
  getFiles() {
    return listed.map((p) => new TFile(p));
  },
  getMarkdownFiles() {
    return listed.filter((p) => /\.md$/i.test(p)).map((p) => new TFile(p));
  },
  getAbstractFileByPath(path) {
    return listed.includes(path) ? new TFile(path) : null;
  },
};
let listed = [];

class Notice {
  constructor(message) {
    window.parent.postMessage({ type: 'kelm-plugin-notice', text: String(message) }, '*');
  }
  hide() {}
  setMessage(message) {
    window.parent.postMessage({ type: 'kelm-plugin-notice', text: String(message) }, '*');
    return this;
  }
}

function toBase64(bytes) {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

async function requestUrl(req) {
  const r = typeof req === 'string' ? { url: req } : req || {};
  let body = '';
  if (typeof r.body === 'string') body = toBase64(new TextEncoder().encode(r.body));
  else if (r.body instanceof ArrayBuffer) body = toBase64(new Uint8Array(r.body));
  const headers = { ...(r.headers || {}) };
  if (r.contentType) headers['content-type'] = r.contentType;
  const got = await ask('http', { url: String(r.url), method: r.method || 'GET', headers, body });
  const raw = Uint8Array.from(atob(got.body), (c) => c.charCodeAt(0));
  const text = new TextDecoder().decode(raw);
  if (got.status >= 400 && r.throw !== false) throw new Error(`Request failed, status ${got.status}`);
  return {
    status: got.status,
    headers: got.headers,
    arrayBuffer: raw.buffer,
    text,
    get json() {
      return JSON.parse(text);
    },
  };
}

class Plugin {
  constructor(app, manifest) {
    this.app = app;
    this.manifest = manifest;
  }
  async loadData() {
    return ask('loadData');
  }
  async saveData(data) {
    await ask('saveData', { data: JSON.stringify(data) });
  }
  addCommand(command) {
    return command;
  }
  addSettingTab() {}
  registerEvent() {}
  registerInterval(id) {
    return id;
  }
  register() {}
  onload() {}
  onunload() {}
}

const obsidian = { Plugin, Notice, TFile, requestUrl };
const app = { vault };

window.addEventListener('message', async (ev) => {
  if (ev.source !== window.parent) return;
  const m = ev.data || {};
  if (m.type === 'kelm-plugin-answer') {
    const w = waiting.get(m.id);
    if (!w) return;
    waiting.delete(m.id);
    if (m.ok) w.resolve(m.value);
    else w.reject(new Error(m.error));
    return;
  }
  if (m.type !== 'kelm-plugin-load') return;
  try {
    listed = await ask('list');
    const module = { exports: {} };
    const require = (name) => {
      if (name === 'obsidian') return obsidian;
      throw new Error(`needs ${name}, which the vault page does not have`);
    };
    new Function('module', 'exports', 'require', m.code)(module, module.exports, require);
    const Made = module.exports.default || module.exports;
    if (typeof Made !== 'function') throw new Error('its main.js gives no plugin');
    const plugin = new Made(app, m.manifest);
    await plugin.onload();
    window.parent.postMessage({ type: 'kelm-plugin-loaded' }, '*');
  } catch (e) {
    window.parent.postMessage({ type: 'kelm-plugin-failed', error: String((e && e.message) || e) }, '*');
  }
});
window.parent.postMessage({ type: 'kelm-plugin-ready' }, '*');
