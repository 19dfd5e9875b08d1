// What the vault page knows of the vault without a page around it: the paths
// of its API, finding the note or file a link names, the change stream
// applied to the file list, the tree the list is shown as, and wiki links
// in Markdown.

// Each component on its own, so a name holding "/" or "%" stays one name.
export const encodePath = (path) => path.split('/').map(encodeURIComponent).join('/');

export function fileURL(path, { scope = '', token = '' } = {}) {
  const q = new URLSearchParams();
  if (scope) q.set('scope', scope);
  if (token) q.set('t', token);
  const s = q.toString();
  return `/api/docs/vault/file/${encodePath(path)}${s ? `?${s}` : ''}`;
}

export const isNote = (path) => /\.md$/i.test(path);
export const baseName = (path) => path.slice(path.lastIndexOf('/') + 1);
export const folderOf = (path) => (path.includes('/') ? path.slice(0, path.lastIndexOf('/')) : '');
export const titleOf = (path) => baseName(path).replace(/\.md$/i, '');

// "Plan#Goals|the plan" as its target, heading and alias.
export function parseLink(inner) {
  let target = inner;
  let alias = '';
  const bar = target.indexOf('|');
  if (bar >= 0) {
    alias = target.slice(bar + 1).trim();
    target = target.slice(0, bar);
  }
  let heading = '';
  const hash = target.indexOf('#');
  if (hash >= 0) {
    heading = target.slice(hash + 1).trim();
    target = target.slice(0, hash);
  }
  return { target: target.trim(), heading, alias };
}

// Joins a link relative to a folder; null when it climbs out of the vault.
export function joinRelative(folder, rel) {
  const parts = folder ? folder.split('/') : [];
  for (const p of rel.split('/')) {
    if (p === '' || p === '.') continue;
    if (p === '..') {
      if (!parts.length) return null;
      parts.pop();
    } else parts.push(p);
  }
  return parts.join('/');
}

// The path a link names among the vault's files: the path itself (from the
// vault's top or the linking note's folder), else a file of that name
// anywhere, the nearest to the linking note first. Notes may be named
// without ".md".
export function findPath(files, target, from = '', { notes = false } = {}) {
  if (!target) return null;
  const want = target.replace(/^\/+/, '');
  const here = folderOf(from);
  const tries = [want, joinRelative(here, want)].filter((p) => p !== null);
  if (notes) for (const t of [...tries]) if (!isNote(t)) tries.push(`${t}.md`);
  for (const t of tries) if (files.has(t)) return t;
  const name = baseName(want).toLowerCase();
  const names = notes && !isNote(name) ? [name, `${name}.md`] : [name];
  let best = null;
  let bestScore = -1;
  for (const p of files) {
    if (!names.includes(baseName(p).toLowerCase())) continue;
    let score = 0;
    while (score < here.length && p[score] === here[score]) score++;
    if (score > bestScore || (score === bestScore && p < best)) {
      best = p;
      bestScore = score;
    }
  }
  return best;
}

// A batch of the change stream applied to the entries by path.
export function applyChanges(entries, changes) {
  for (const c of changes) {
    if (!c || !c.entry || typeof c.entry.path !== 'string') continue;
    if (c.kind === 'delete') {
      entries.delete(c.entry.path);
      if (c.entry.folder) for (const p of [...entries.keys()]) if (p.startsWith(`${c.entry.path}/`)) entries.delete(p);
    } else entries.set(c.entry.path, c.entry);
  }
  return entries;
}

// Folders the page does not show: Obsidian's own, the trash, the store's
// briefs unless the vault shows them, and any other dot folder.
export function shown(path, { showBriefs = false } = {}) {
  for (const part of path.split('/')) {
    if (part === '.briefs' && showBriefs) continue;
    if (part.startsWith('.')) return false;
  }
  return true;
}

// The entries as a tree of folders and files, folders first, each by name.
export function buildTree(entries, options = {}) {
  const root = { name: '', path: '', folders: new Map(), files: [] };
  const folderAt = (path) => {
    let node = root;
    if (!path) return node;
    let at = '';
    for (const part of path.split('/')) {
      at = at ? `${at}/${part}` : part;
      if (!node.folders.has(part)) node.folders.set(part, { name: part, path: at, folders: new Map(), files: [] });
      node = node.folders.get(part);
    }
    return node;
  };
  for (const e of entries.values()) {
    if (!shown(e.path, options)) continue;
    if (e.folder) folderAt(e.path);
    else folderAt(folderOf(e.path)).files.push(e.path);
  }
  const sort = (node) => {
    node.files.sort((a, b) => baseName(a).localeCompare(baseName(b)));
    node.folders = new Map([...node.folders.entries()].sort(([a], [b]) => a.localeCompare(b)));
    for (const f of node.folders.values()) sort(f);
    return node;
  };
  return sort(root);
}

// markdown-it: [[target|alias]] as a link to a note, ![[file]] as an embed.
// The page resolves both against the file list once rendered.
export function wikiLinks(md) {
  md.inline.ruler.before('link', 'wiki', (state, silent) => {
    const src = state.src;
    let at = state.pos;
    const embed = src.charCodeAt(at) === 0x21; /* ! */
    if (embed) at++;
    if (!src.startsWith('[[', at)) return false;
    const end = src.indexOf(']]', at + 2);
    if (end < 0) return false;
    const inner = src.slice(at + 2, end);
    if (!inner.trim() || inner.includes('\n') || inner.includes('[[')) return false;
    if (!silent) {
      const link = parseLink(inner);
      const token = state.push(embed ? 'wiki_embed' : 'wiki_link', '', 0);
      token.meta = link;
      token.content = link.alias || link.target || inner;
    }
    state.pos = end + 2;
    return true;
  });
  md.renderer.rules.wiki_link = (tokens, i) => {
    const { target, heading } = tokens[i].meta;
    return `<a href="#" class="wiki" data-wiki="${md.utils.escapeHtml(target)}" data-heading="${md.utils.escapeHtml(heading)}">${md.utils.escapeHtml(tokens[i].content)}</a>`;
  };
  md.renderer.rules.wiki_embed = (tokens, i) => {
    const { target } = tokens[i].meta;
    return `<span class="embed" data-embed="${md.utils.escapeHtml(target)}">${md.utils.escapeHtml(tokens[i].content)}</span>`;
  };
  return md;
}

// A note's text without its front matter, which the page shows apart.
export function splitFrontMatter(text) {
  const m = /^---\r?\n([\s\S]*?)\r?\n---[ \t]*(?:\r?\n|$)/.exec(text);
  if (!m) return { front: '', body: text };
  return { front: m[1], body: text.slice(m[0].length) };
}

// markdown-it: "- [ ] " and "- [x] " items as task list items with their box,
// as the notes app draws them. The box is shown, not edited, here.
export function taskLists(md) {
  md.core.ruler.after('inline', 'task_lists', (state) => {
    const tokens = state.tokens;
    for (let i = 2; i < tokens.length; i++) {
      const inline = tokens[i];
      if (inline.type !== 'inline' || tokens[i - 1].type !== 'paragraph_open' || tokens[i - 2].type !== 'list_item_open')
        continue;
      const first = inline.children && inline.children[0];
      const m = first && first.type === 'text' ? /^\[([ xX])\](?: |$)/.exec(first.content) : null;
      if (!m) continue;
      first.content = first.content.slice(m[0].length);
      const box = new state.Token('html_inline', '', 0);
      box.content = `<input type="checkbox" class="task" disabled${m[1] === ' ' ? '' : ' checked'}> `;
      inline.children.unshift(box);
      tokens[i - 2].attrJoin('class', 'task-item');
    }
  });
  return md;
}

// markdown-it: a quote whose first line is "[!kind] title" (with "+" or "-"
// after the kind for a folding one) as a callout of that kind, its title
// apart; without a title the kind names it.
export function callouts(md) {
  md.core.ruler.after('block', 'callouts', (state) => {
    const tokens = state.tokens;
    for (let i = 0; i + 2 < tokens.length; i++) {
      if (tokens[i].type !== 'blockquote_open' || tokens[i + 1].type !== 'paragraph_open' || tokens[i + 2].type !== 'inline')
        continue;
      const inline = tokens[i + 2];
      const m = /^\[!([A-Za-z0-9_-]+)\]([+-]?)[ \t]*([^\n]*)(?:\n|$)/.exec(inline.content);
      if (!m) continue;
      const kind = m[1].toLowerCase();
      tokens[i].attrJoin('class', `callout callout-${kind}`);
      tokens[i].attrSet('data-callout', kind);
      const title = new state.Token('html_block', '', 0);
      const text = m[3].trim() || kind.charAt(0).toUpperCase() + kind.slice(1);
      title.content = `<div class="callout-title">${md.utils.escapeHtml(text)}</div>\n`;
      inline.content = inline.content.slice(m[0].length);
      if (inline.content.trim()) {
        tokens.splice(i + 1, 0, title);
      } else {
        // Nothing under the title line: the paragraph goes.
        tokens.splice(i + 1, 3, title);
      }
    }
  });
  return md;
}

// The documents' titles by their notes' paths inside the scope, from the
// documents list: a note sent from brief.md under the title "Release plan"
// is listed by its title, as the documents are everywhere else. A note the
// person made in the vault (source "vault") keeps its file name, which is
// what they named and rename it by.
export function noteTitles(docs, scope = '') {
  const titles = new Map();
  const prefix = scope ? `${scope.replace(/^\/+|\/+$/g, '')}/` : '';
  for (const d of Array.isArray(docs) ? docs : []) {
    if (!d || typeof d.name !== 'string' || typeof d.title !== 'string' || !d.title.trim()) continue;
    if (d.source === 'vault') continue;
    const path = d.vaultFolder ? `${d.vaultFolder}/${d.name}` : d.name;
    if (prefix && !path.startsWith(prefix)) continue;
    titles.set(path.slice(prefix.length), d.title);
  }
  return titles;
}

// Documents of a store not yet in a vault, as the entries of a read-only
// tree: each under its folder by its title (the id where there is none), a
// second of the same title told apart by its id.
export function flatEntries(docs) {
  const entries = new Map();
  const ids = new Map();
  const titles = new Map();
  for (const d of Array.isArray(docs) ? docs : []) {
    if (!d || typeof d.id !== 'string') continue;
    const title = typeof d.title === 'string' && d.title.trim() ? d.title.trim() : d.id;
    const base = title.replace(/[\\/:*?"<>|\u0000-\u001f]/g, '-').replace(/^\.+/, '') || d.id;
    const folder = typeof d.folder === 'string' ? d.folder.replace(/^\/+|\/+$/g, '') : '';
    let path = folder ? `${folder}/${base}.md` : `${base}.md`;
    if (entries.has(path)) path = folder ? `${folder}/${base} ${d.id}.md` : `${base} ${d.id}.md`;
    entries.set(path, { path, folder: false });
    ids.set(path, d.id);
    titles.set(path, title);
  }
  return { entries, ids, titles };
}
