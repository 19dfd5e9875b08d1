// What the vault page lets a plugin's frame ask for, checked before the page
// acts on it: the vault's notes by a clean relative path outside the
// vault's configuration, the plugin's own data file, and a fetch through the
// agent's plugin fetch. Anything else is refused.

const kinds = new Set(['read', 'list', 'create', 'modify', 'loadData', 'saveData', 'http']);

// A path of a note or file a plugin may touch: relative, no empty, "." or
// ".." component, nothing under .obsidian, .kelm or .trash.
export function pluginPath(path) {
  if (typeof path !== 'string' || !path || path.length > 1024 || path.includes('\\') || path.includes('\0')) return null;
  const parts = path.split('/');
  if (parts.some((p) => p === '' || p === '.' || p === '..')) return null;
  if (['.obsidian', '.kelm', '.trash'].includes(parts[0].toLowerCase())) return null;
  return path;
}

const isStringMap = (v) =>
  v !== null && typeof v === 'object' && !Array.isArray(v) && Object.values(v).every((x) => typeof x === 'string');

// The request as the page will run it, or an error text.
export function checkAsk(kind, args) {
  if (!kinds.has(kind)) return { error: `a plugin may not ${kind}` };
  const a = args && typeof args === 'object' ? args : {};
  if (kind === 'list' || kind === 'loadData') return { kind };
  if (kind === 'saveData') return typeof a.data === 'string' ? { kind, data: a.data } : { error: 'bad data' };
  if (kind === 'http') {
    if (typeof a.url !== 'string' || !/^https?:\/\//i.test(a.url)) return { error: 'only an http(s) url' };
    if (typeof a.method !== 'string' || !isStringMap(a.headers) || typeof a.body !== 'string')
      return { error: 'bad request' };
    return { kind, fetch: { url: a.url, method: a.method, headers: a.headers, body: a.body } };
  }
  const path = pluginPath(a.path);
  if (!path) return { error: 'not a path a plugin may use' };
  if (kind === 'read') return { kind, path };
  if (typeof a.data !== 'string') return { error: 'bad data' };
  return { kind, path, data: a.data };
}

// The plugin ids the vault's .obsidian/community-plugins.json enables.
export function enabledPlugins(text) {
  let list;
  try {
    list = JSON.parse(text);
  } catch {
    return [];
  }
  if (!Array.isArray(list)) return [];
  return [...new Set(list.filter((id) => typeof id === 'string' && /^[a-z0-9][a-z0-9._-]{0,99}$/.test(id)))];
}
