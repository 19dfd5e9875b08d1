// The pages' pure parts: the terminal protocol, the key row's sequences, the
// page configuration, the action menu and the ids.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { argFor, offered } from '../src/lib/actions.js';
import { readConfig } from '../src/lib/config.js';
import { clientId, clientIdPattern, deviceId, deviceIdPattern, deviceName } from '../src/lib/ids.js';
import { arrow, ctrlOf } from '../src/lib/keys.js';
import * as proto from '../src/lib/protocol.js';

const text = (bytes) => new TextDecoder().decode(bytes);

test('messages to the terminal carry their type byte first', () => {
  assert.deepEqual(JSON.parse(text(proto.hello('t0k', 80, 24))), { AuthToken: 't0k', columns: 80, rows: 24 });
  assert.equal(text(proto.input('echo hi\r')), '0echo hi\r');
  assert.equal(text(proto.input('é')), '0é'); // UTF-8, two bytes
  assert.equal(proto.input('é').length, 3);
  assert.equal(text(proto.resize(120, 40)), '1{"columns":120,"rows":40}');
  assert.deepEqual([...proto.pause()], [0x32]);
  assert.deepEqual([...proto.resume()], [0x33]);
  // A mouse report past column 95 holds bytes above 127 that are not UTF-8.
  assert.deepEqual([...proto.binaryInput('\x1b[M\xff')], [0x30, 0x1b, 0x5b, 0x4d, 0xff]);
});

test('messages from the terminal split into type and payload', () => {
  const out = proto.parse(new TextEncoder().encode('0hi').buffer);
  assert.equal(out.type, proto.Input);
  assert.equal(text(out.payload), 'hi');
  assert.equal(proto.parse('1title').type, proto.Resize);
  assert.equal(proto.parse(new ArrayBuffer(0)), null);
});

test('every close code tells why and whether to come back', () => {
  const cases = [
    [1000, '', 'manual', /ended/],
    [1011, 'session unavailable', 'auto', /could not be opened/],
    [1012, 'restarting', 'auto', /restarting/],
    [1013, 'terminal not ready', 'auto', /not ready/],
    [1013, 'terminal not responding', 'auto', /stopped responding/],
    [4001, 'disconnected', 'manual', /disconnected/],
    [4002, 'unresponsive', 'auto', /stopped answering/],
    [4003, 'signed out', 'never', /signed out/],
    [4004, 'no free pty', 'auto', /pseudo-terminal/],
    [1006, '', 'auto', /lost\.$/],
    [1009, 'message too big', 'auto', /message too big/],
  ];
  for (const [code, reason, retry, words] of cases) {
    const info = proto.closeInfo(code, reason);
    assert.equal(info.retry, retry, `${code} ${reason}`);
    assert.match(info.text, words, `${code} ${reason}`);
  }
});

test('back-off doubles to half a minute, spread by a quarter either way', () => {
  assert.equal(proto.backoff(0, () => 0.5), 1);
  assert.equal(proto.backoff(3, () => 0.5), 8);
  assert.equal(proto.backoff(10, () => 0.5), 30);
  assert.equal(proto.backoff(10, () => 0), 22.5);
  assert.equal(proto.backoff(10, () => 1), 37.5);
});

test('Ctrl turns a typed key into its control character', () => {
  const cases = [
    ['c', '\x03'], ['C', '\x03'], ['a', '\x01'], ['z', '\x1a'], ['[', '\x1b'], ['\\', '\x1c'],
    [' ', '\x00'], ['@', '\x00'], ['?', '\x7f'], ['/', '\x1f'], ['3', '\x1b'], ['7', '\x1f'],
    ['é', null], ['ab', null], ['1', null],
  ];
  for (const [key, want] of cases) assert.equal(ctrlOf(key), want, JSON.stringify(key));
});

test('arrows follow the cursor-key mode of the running program', () => {
  assert.equal(arrow('up', false), '\x1b[A');
  assert.equal(arrow('up', true), '\x1bOA');
  assert.equal(arrow('left', false), '\x1b[D');
  assert.equal(arrow('right', true, true), '\x1b[1;5C');
  assert.throws(() => arrow('sideways', false));
});

test('the page configuration is an object or nothing', () => {
  assert.deepEqual(readConfig('{"session":"main","actions":["zoom"]}'), { session: 'main', actions: ['zoom'] });
  // The agent escapes markup characters inside strings.
  assert.deepEqual(readConfig('{"who":"a\\u003cb\\u003e"}'), { who: 'a<b>' });
  // Served as a plain file, the placeholder is still there.
  assert.deepEqual(readConfig('"__VARLITH_CONFIG__"'), {});
  assert.deepEqual(readConfig('[1]'), {});
  assert.deepEqual(readConfig(''), {});
});

test('the menu offers exactly the known actions of the configuration, in groups', () => {
  const groups = offered(['zoom', 'next-window', 'scroll-up', 'detach', 'new-window', 'not-an-action', 3]);
  assert.deepEqual(groups, [
    { group: 'Windows', actions: ['new-window', 'next-window'] },
    { group: 'Panes', actions: ['zoom'] },
    { group: 'Scroll', actions: ['scroll-up'] },
    { group: 'Session', actions: ['detach'] },
  ]);
  assert.deepEqual(offered(undefined), []);
  assert.deepEqual(offered([]), []);
});

test('asked arguments become what the action path takes', () => {
  assert.equal(argFor('goto-window', ' 3 '), 3);
  assert.equal(argFor('goto-window', 'x'), undefined);
  assert.equal(argFor('goto-window', null), undefined); // the prompt was cancelled
  assert.equal(argFor('rename-window', '  build '), 'build');
  assert.equal(argFor('rename-window', '   '), undefined);
  assert.equal(argFor('scroll-up'), 10);
  assert.equal(argFor('zoom'), undefined);
});

class MemoryStorage {
  constructor() { this.map = new Map(); }
  getItem(k) { return this.map.has(k) ? this.map.get(k) : null; }
  setItem(k, v) { this.map.set(k, String(v)); }
}

test('ids follow the agent\'s rules and stay the same once made', () => {
  const s = new MemoryStorage();
  const c = clientId(s);
  assert.match(c, clientIdPattern);
  assert.equal(clientId(s), c);
  const d = deviceId(s);
  assert.match(d, deviceIdPattern);
  assert.equal(deviceId(s), d);
  s.setItem('kelm.client', 'NOT-VALID');
  assert.notEqual(clientId(s), 'NOT-VALID');
  const refusing = { getItem() { throw new Error('denied'); }, setItem() { throw new Error('denied'); } };
  assert.match(clientId(refusing), clientIdPattern);
});

test('device names are short and plain', () => {
  const android = 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Mobile Safari/537.36';
  const iphone = 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.5 Mobile/15E148 Safari/604.1';
  assert.equal(deviceName(android), 'Chrome on Android');
  assert.equal(deviceName(iphone), 'Safari on iPhone');
  assert.equal(deviceName(''), 'browser');
});
