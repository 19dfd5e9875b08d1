// The vault page's pure parts: file paths of the API, finding what a link
// names, the change stream applied to the list, the tree, and wiki links in
// Markdown rendered with raw HTML off.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import MarkdownIt from 'markdown-it';
import {
  applyChanges,
  buildTree,
  callouts,
  fileURL,
  findPath,
  flatEntries,
  joinRelative,
  noteTitles,
  parseLink,
  splitFrontMatter,
  taskLists,
  wikiLinks,
} from '../src/lib/vault.js';

test('a file path is encoded one component at a time, with the scope and token', () => {
  assert.equal(fileURL('a b/100%.md'), '/api/docs/vault/file/a%20b/100%25.md');
  assert.equal(fileURL('x/y.png', { scope: 's/w', token: 'ab' }), '/api/docs/vault/file/x/y.png?scope=s%2Fw&t=ab');
});

test('a link finds its note or file: by path, relative, then by name nearest first', () => {
  const files = new Set(['Plan.md', 'a/Plan.md', 'a/b/img.png', 'c/img.png', 'a/b/Notes.md']);
  const cases = [
    ['Plan', '', true, 'Plan.md'],
    ['a/Plan', '', true, 'a/Plan.md'],
    ['Notes', 'a/b/x.md', true, 'a/b/Notes.md'],
    ['img.png', 'a/b/x.md', false, 'a/b/img.png'],
    ['img.png', 'c/d/x.md', false, 'c/img.png'],
    ['../img.png', 'c/d/x.md', false, 'c/img.png'],
    ['Missing', '', true, null],
    ['', '', true, null],
  ];
  for (const [target, from, notes, want] of cases) assert.equal(findPath(files, target, from, { notes }), want, target);
  assert.equal(joinRelative('', '../x'), null);
  assert.deepEqual(parseLink('Plan#Goals|the plan'), { target: 'Plan', heading: 'Goals', alias: 'the plan' });
});

test('changes update the list and the tree leaves hidden folders out', () => {
  const entries = new Map(
    ['s', 's/a.md', 's/old', 's/old/x.md', '.obsidian', '.obsidian/app.json', 's/.briefs', 's/.briefs/b.md'].map((p) => [
      p,
      { path: p, folder: !p.includes('.') || p.endsWith('old') || p === 's/.briefs' || p === '.obsidian' },
    ]),
  );
  applyChanges(entries, [
    { kind: 'create', entry: { path: 's/n.md', folder: false } },
    { kind: 'delete', entry: { path: 's/old', folder: true } },
  ]);
  assert.ok(entries.has('s/n.md'));
  assert.ok(!entries.has('s/old/x.md'));
  const tree = buildTree(entries);
  assert.deepEqual([...tree.folders.keys()], ['s']);
  assert.deepEqual(tree.folders.get('s').files, ['s/a.md', 's/n.md']);
  assert.deepEqual([...buildTree(entries, { showBriefs: true }).folders.get('s').folders.keys()], ['.briefs']);
});

test('wiki links and embeds become marked elements; raw HTML stays text', () => {
  const md = wikiLinks(new MarkdownIt({ html: false }));
  const html = md.render('See [[Plan#Goals|the plan]] and ![[img.png]].\n\n<img src=x onerror=alert(1)><script>x()</script>\n\n`[[not]]`');
  assert.match(html, /<a href="#" class="wiki" data-wiki="Plan" data-heading="Goals">the plan<\/a>/);
  assert.match(html, /<span class="embed" data-embed="img.png">img.png<\/span>/);
  assert.doesNotMatch(html, /<img|<script/);
  assert.match(html, /<code>\[\[not\]\]<\/code>/);
  assert.doesNotMatch(md.render('[x](javascript:alert(1))'), /href="javascript/);
  assert.deepEqual(splitFrontMatter('---\nkelm-id: 1\n---\n# T\n'), { front: 'kelm-id: 1', body: '# T\n' });
});

test('task list items carry their box and callouts their kind and title', () => {
  const md = callouts(taskLists(wikiLinks(new MarkdownIt({ html: false }))));
  const cases = [
    ['- [ ] open\n- [x] shut\n- plain', ['<li class="task-item"><input type="checkbox" class="task" disabled> open</li>',
      '<li class="task-item"><input type="checkbox" class="task" disabled checked> shut</li>', '<li>plain</li>']],
    ['> [!warning] Mind the gap\n> the *body*', ['<blockquote class="callout callout-warning" data-callout="warning">',
      '<div class="callout-title">Mind the gap</div>', '<p>the <em>body</em></p>']],
    ['> [!TIP]-\n> folded', ['data-callout="tip"', '<div class="callout-title">Tip</div>', '<p>folded</p>']],
    ['> [!note] <b>bold</b>', ['<div class="callout-title">&lt;b&gt;bold&lt;/b&gt;</div>']],
    ['> a plain quote', ['<blockquote>\n<p>a plain quote</p>']],
    ['- [y] no box', ['<li>[y] no box</li>']],
  ];
  for (const [src, wants] of cases) {
    const html = md.render(src);
    for (const want of wants) assert.ok(html.includes(want), `${JSON.stringify(src)} gave ${html}`);
  }
  assert.ok(!md.render('> [!note] Only a title').includes('<p>'), 'an empty paragraph under a lone title');
});

test('sent documents go by their titles in the tree, notes made in the vault by their names', () => {
  const docs = [
    { title: 'Release plan', name: 'brief-0412.md', vaultFolder: 'main/build', source: 'cli' },
    { title: 'Top', name: 'top.md', vaultFolder: '', source: 'agent' },
    { title: 'Fresh', name: 'Renamed.md', vaultFolder: 'main', source: 'vault' },
    { title: '  ', name: 'blank.md', vaultFolder: 'main' },
    null,
  ];
  assert.deepEqual([...noteTitles(docs)], [['main/build/brief-0412.md', 'Release plan'], ['top.md', 'Top']]);
  assert.deepEqual([...noteTitles(docs, 'main/')], [['build/brief-0412.md', 'Release plan']]);
  assert.deepEqual([...noteTitles({ docs })], []);
});

test('documents not yet in a vault list under their folders by title, twins told apart by id', () => {
  const a = 'a'.repeat(24), b = 'b'.repeat(24), c = 'c'.repeat(24), d = 'd'.repeat(24);
  const { entries, ids, titles } = flatEntries([
    { id: a, title: 'Plan', folder: 'work/' },
    { id: b, title: 'Plan', folder: 'work' },
    { id: c, title: 'a/b: c?', folder: '' },
    { id: d, title: ' ' },
    { title: 'no id' },
  ]);
  assert.deepEqual([...entries.keys()], ['work/Plan.md', `work/Plan ${b}.md`, 'a-b- c-.md', `${d}.md`]);
  assert.equal(ids.get(`work/Plan ${b}.md`), b);
  assert.equal(titles.get('a-b- c-.md'), 'a/b: c?');
  assert.equal(buildTree(entries).folders.get('work').files.length, 2);
});
