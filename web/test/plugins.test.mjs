// What the vault page lets a plugin's frame ask for.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { checkAsk, enabledPlugins, pluginPath } from '../src/lib/plugins.js';

test('a plugin names notes by clean paths outside the configuration', () => {
  for (const ok of ['Plan.md', 'a/b/c.md', 'x.obsidian/n.md']) assert.equal(pluginPath(ok), ok);
  for (const bad of ['', '/abs.md', 'a//b.md', '../x.md', 'a/../b.md', './a.md', '.obsidian/plugins/x/main.js',
    '.OBSIDIAN/app.json', '.kelm/index.json', '.trash/x.md', 'a\\b.md', 'nul\0.md', 7, null])
    assert.equal(pluginPath(bad), null, String(bad));
});

test('only the bridge\'s kinds pass, each with its arguments checked', () => {
  assert.deepEqual(checkAsk('read', { path: 'a.md' }), { kind: 'read', path: 'a.md' });
  assert.deepEqual(checkAsk('create', { path: 'a.md', data: 'x' }), { kind: 'create', path: 'a.md', data: 'x' });
  assert.equal(checkAsk('modify', { path: 'a.md' }).error, 'bad data');
  assert.equal(checkAsk('read', { path: '.obsidian/app.json' }).error, 'not a path a plugin may use');
  assert.equal(checkAsk('delete', { path: 'a.md' }).error, 'a plugin may not delete');
  assert.equal(checkAsk('fetch', {}).error, 'a plugin may not fetch');
  assert.equal(checkAsk('http', { url: 'file:///etc/passwd', method: 'GET', headers: {}, body: '' }).error, 'only an http(s) url');
  assert.equal(checkAsk('http', { url: 'https://x', method: 'GET', headers: { a: 1 }, body: '' }).error, 'bad request');
  assert.deepEqual(checkAsk('http', { url: 'https://x', method: 'GET', headers: {}, body: '' }).fetch.url, 'https://x');
  assert.deepEqual(checkAsk('saveData', { data: '{}' }), { kind: 'saveData', data: '{}' });
});

test('the enabled plugins are the list\'s plugin ids', () => {
  assert.deepEqual(enabledPlugins('["a","b","a","../x",3,"Bad"]'), ['a', 'b']);
  assert.deepEqual(enabledPlugins('{"a":1}'), []);
  assert.deepEqual(enabledPlugins('nope'), []);
});
