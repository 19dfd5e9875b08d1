// The pages end to end: a real agent on loopback with a real tmux on a
// private socket folder, and Debian's Chromium as a phone and as a desktop.
// It signs in with the first-visit key, types into the terminal and reads the
// screen, uses the key row, the window tabs and the menu, and lists, creates,
// opens and ends sessions; it reads the documents on the vault page before
// they are migrated, and on the notes vault (migrated while no agent runs) it
// reads, follows, edits, makes, renames and trashes notes. Screenshots
// of every page go to --out.
//
//   node web/test/e2e.mjs --kelm build/kelm/kelm [--ttyd T] [--dist D] [--out DIR] [--deadline SECONDS]
//
// Everything it starts (the agents, their tmux server and shells, Chromium)
// lives in one folder and carries that folder in its environment. However
// the run ends (its own deadline, a failure, a signal, or a SIGKILL at the
// runner's time-out), what still runs of it is ended and the folder removed:
// Chromium's profiles and the singleton folders it makes under TMPDIR are
// there too.
import { spawn, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const chromiumPath = '/usr/bin/chromium';
const args = Object.fromEntries(
  process.argv.slice(2).reduce((pairs, a, i, all) => (a.startsWith('--') ? [...pairs, [a.slice(2), all[i + 1]]] : pairs), []),
);
if (!args.kelm) {
  console.error('usage: e2e.mjs --kelm <kelm program> [--ttyd <ttyd>] [--dist <pages>] [--out <folder>] [--deadline <seconds>]');
  process.exit(2);
}
if (!existsSync(chromiumPath)) {
  console.log(`skipped: no ${chromiumPath} (scripts/setup installs it)`);
  process.exit(77);
}
const { chromium } = await import('playwright-core');

const out = resolve(args.out || 'e2e-out');
mkdirSync(out, { recursive: true });
const dir = mkdtempSync(join(tmpdir(), 'kelm-web-e2e-'));
// Chromium makes its singleton folder (org.chromium.Chromium.*) and
// Playwright its artifacts under TMPDIR: here they go into the run's folder.
const tmp = join(dir, 'tmp');
mkdirSync(tmp);
process.env.TMPDIR = tmp;
const mark = `KELM_WEB_E2E=${dir}`;
process.env.KELM_WEB_E2E = dir;
const janitor = startJanitor();
const token = randomBytes(16).toString('hex');
const env = { ...process.env, VARLITH_HOME: join(dir, 'home'), TMUX_TMPDIR: join(dir, 'tmux'), HOME: join(dir, 'user'), SHELL: '/bin/bash' };
for (const name of ['TMUX', 'TMUX_PANE', 'VARLITH_TOKEN']) delete env[name];
// A development build carries no runtime pack and finds its programs here.
if (args.ttyd) env.VARLITH_TTYD_BIN = resolve(args.ttyd);
if (args.dist) env.VARLITH_DIST = resolve(args.dist);
for (const d of [env.TMUX_TMPDIR, env.HOME]) mkdirSync(d, { recursive: true });
// A plain prompt, whatever the machine's bash would print.
writeFileSync(join(env.HOME, '.bashrc'), "PS1='$ '\n");
writeFileSync(join(env.HOME, '.bash_profile'), '. ~/.bashrc\n');

// A process outside the run that outlives it: when this one ends, however
// (a SIGKILL at the runner's time-out leaves no handler to run), its pipe
// closes, and it ends every process that carries the run's mark and removes
// the folder. At a clean end it finds nothing left.
function startJanitor() {
  const script = `cat >/dev/null
for round in 1 2 3 4 5 6 7 8 9 10; do
  found=""
  for e in /proc/[0-9]*/environ; do
    p=\${e#/proc/}; p=\${p%/environ}
    if tr '\\0' '\\n' <"$e" 2>/dev/null | grep -qxF -- "$1"; then kill -KILL "$p" 2>/dev/null; found=1; fi
  done
  [ -z "$found" ] && break
  sleep 0.2
done
rm -rf -- "$2"`;
  const janitorEnv = { ...process.env };
  delete janitorEnv.KELM_WEB_E2E;
  const j = spawn('/bin/sh', ['-c', script, 'e2e-janitor', mark, dir], {
    env: janitorEnv,
    stdio: ['pipe', 'ignore', 'ignore'],
    detached: true,
  });
  j.unref();
  return j;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let agent = null;
let stopping = null;
let agentOutput = '';
const contexts = [];
let passed = 0;
let failed = 0;

// One generous bound for what the pages show: a loaded machine stretches
// the agent, tmux and Chromium alike.
async function eventually(what, probe, ms = 30000) {
  const until = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await probe();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > until) throw new Error(`${what}: not seen within ${ms} ms (last: ${last instanceof Error ? last.message : JSON.stringify(last)})`);
    await sleep(100);
  }
}

async function stopAgent() {
  if (agent && agent.exitCode === null) {
    agent.removeAllListeners('exit');
    agent.kill('SIGTERM');
    await Promise.race([new Promise((r) => agent.once('exit', r)), sleep(5000)]);
    if (agent.exitCode === null) agent.kill('SIGKILL');
  }
  agent = null;
}

function startAgent() {
  agentOutput = '';
  return new Promise((resolvePort, reject) => {
    agent = spawn(resolve(args.kelm), ['__agent', '--port', '0', '--session', 'main', '--token', token], {
      cwd: dir,
      env,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const timer = setTimeout(() => reject(new Error(`the agent printed no web port:\n${agentOutput}`)), 30000);
    const take = (chunk) => {
      agentOutput += chunk;
      const m = /web\s+http:\/\/127\.0\.0\.1:(\d+)/.exec(agentOutput);
      if (m) {
        clearTimeout(timer);
        resolvePort(Number(m[1]));
      }
    };
    agent.stdout.on('data', take);
    agent.stderr.on('data', take);
    agent.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`the agent ended (${code}):\n${agentOutput}`));
    });
  });
}

// Without the background-networking flags Chromium keeps dialling out of a
// closed network; as root it starts only without its sandbox.
const browserFlags = [
  '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  ...(process.getuid?.() === 0 ? ['--no-sandbox'] : []),
];
// A launch takes under a second alone and some seconds on a loaded machine;
// one that has not connected within this bound hangs, and a new launch with
// a new profile is tried instead.
const launchBound = 60000;
const launchTries = 3;

// A fresh, empty profile each try: launchPersistentContext is how
// Playwright takes a --user-data-dir.
async function browser(name, options) {
  for (let attempt = 1; ; attempt++) {
    const profile = join(dir, `profile-${name}-${attempt}`);
    try {
      const context = await chromium.launchPersistentContext(profile, {
        executablePath: chromiumPath,
        headless: true,
        args: browserFlags,
        timeout: launchBound,
        ...options,
      });
      contexts.push(context);
      return context;
    } catch (e) {
      // Playwright has killed the browser it gave up on; its profile goes.
      rmSync(profile, { recursive: true, force: true });
      const why = String(e.message).split('\n')[0];
      if (attempt === launchTries) throw new Error(`Chromium (${name}) did not start in ${launchTries} tries: ${why}`);
      console.log(`retry   Chromium (${name}) did not connect within ${launchBound / 1000} s: ${why}`);
    }
  }
}

// The terminal's rows as the page draws them.
const screen = (page) =>
  page.$$eval('#terminal .xterm-rows > div', (rows) => rows.map((r) => r.textContent.replace(/\u00a0/g, ' ').trimEnd()));

async function seeLine(page, want, what = `the line ${JSON.stringify(want)}`) {
  return eventually(what, async () => (await screen(page)).some((line) => line.trim() === want));
}

async function openTerminal(page, url) {
  await page.goto(url);
  await page.waitForSelector('#terminal .xterm-rows');
  await eventually('the terminal connected', () => page.$eval('#link-state', (d) => d.classList.contains('open')));
  await eventually('the shell prompt', async () => (await screen(page)).some((line) => line.startsWith('$')));
}

async function typeLine(page, text) {
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

async function check(name, run) {
  const started = Date.now();
  try {
    await run();
    passed++;
    console.log(`ok      ${name} (${Date.now() - started} ms)`);
  } catch (e) {
    // A check cut short by the run's end is not a failure of its own.
    if (stopping) throw e;
    failed++;
    console.log(`FAILED  ${name}: ${e.message}`);
    throw e;
  }
}

async function api(port, method, path, body) {
  const res = await fetch(`http://127.0.0.1:${port}${path}`, {
    method,
    headers: { 'x-varlith-token': token, 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

// The documents in the machine's notes vault from the start, as
// `kelm doc migrate` leaves them while no agent runs.
function migrate() {
  const r = spawnSync(resolve(args.kelm), ['doc', 'migrate'], { cwd: dir, env, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`kelm doc migrate: ${r.status} ${r.stdout}${r.stderr}`);
}
const vaultDir = join(env.VARLITH_HOME, 'vault', 'machine');

// A 1x1 PNG, an attachment a note shows.
const pixel = Buffer.from(
  '89504e470d0a1a0a0000000d4948445200000001000000010806000000' +
    '1f15c4890000000d49444154789c6360f8cfc0f01f0005000201f2a0e2d20000000049454e44ae426082',
  'hex',
);

async function main() {
  // Before migration the vault page reads the documents as they are sent.
  {
    const port = await startAgent();
    const flat = await browser('flat', { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
    const f = flat.pages()[0] || (await flat.newPage());
    await check('before migration the web vault shows the documents as they are sent', async () => {
      await api(port, 'POST', '/api/docs', { title: 'Flat brief', content: '# Flat brief\n\n- [x] sent\n' });
      await f.goto(`http://127.0.0.1:${port}/vault?k=${token}`);
      await eventually('the document in the tree', () => f.$('#tree a[data-path="Flat brief.md"]'));
      await api(port, 'POST', '/api/docs', { title: 'Sent later', content: 'later\n' });
      await eventually('a document sent while the page is open', () => f.$('#tree a[data-path="Sent later.md"]'));
      await f.$eval('#tree a[data-path="Flat brief.md"]', (a) => a.click());
      await eventually('the document open', async () => (await f.textContent('#note-title')) === 'Flat brief');
      if (!(await f.$('#note input.task[checked]'))) throw new Error(`the document reads ${await f.innerHTML('#note')}`);
      if (await f.isVisible('#edit')) throw new Error('an edit button on documents that are not in a vault');
      await f.screenshot({ path: join(out, 'vault-flat-phone.png') });
    });
    await flat.close();
    contexts.splice(contexts.indexOf(flat), 1);
    await stopAgent();
  }

  migrate();
  const port = await startAgent();
  const base = `http://127.0.0.1:${port}`;
  console.log(`agent on ${base}, screenshots in ${out}`);

  const phone = await browser('phone', {
    viewport: { width: 390, height: 844 },
    deviceScaleFactor: 2,
    isMobile: true,
    hasTouch: true,
    userAgent:
      'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Mobile Safari/537.36',
  });
  const p = phone.pages()[0] || (await phone.newPage());
  p.on('dialog', (d) => d.accept());

  await check('the first-visit key signs in and the terminal runs a command', async () => {
    await openTerminal(p, `${base}/?k=${token}`);
    if (new URL(p.url()).search) throw new Error(`the key stayed in the address: ${p.url()}`);
    await p.click('#terminal');
    await typeLine(p, 'echo hi');
    await seeLine(p, 'hi');
  });
  await p.screenshot({ path: join(out, 'terminal-phone.png') });

  await check('the phone terminal shows the page\'s tabs, not the multiplexer\'s status line', async () => {
    const view = `main__${await p.evaluate(() => sessionStorage.getItem('kelm.client'))}`;
    const status = () =>
      spawnSync('tmux', ['show-options', '-v', '-t', `=${view}:`, 'status'], { env }).stdout.toString().trim();
    await eventually(`the status line of ${view} off`, () => status() === 'off');
    await eventually('no status line on the screen', async () => !(await screen(p)).some((l) => l.includes(view)));
    const base = spawnSync('tmux', ['show-options', '-v', '-t', '=main:', 'status'], { env }).stdout.toString().trim();
    if (base === 'off') throw new Error('the shared session lost its status line too');
  });

  await check('the key row sends arrows and Ctrl', async () => {
    if (!(await p.isVisible('#keys'))) throw new Error('no key row on a phone');
    await p.keyboard.type('echo ab');
    await p.tap('[data-key="left"]');
    await p.keyboard.type('X');
    await p.keyboard.press('Enter');
    await seeLine(p, 'aXb');
    await p.keyboard.type('ctrl-a');
    await p.tap('[data-key="ctrl"]');
    await p.keyboard.type('a'); // to the start of the line
    await p.keyboard.type('echo ');
    await p.keyboard.press('Enter');
    await seeLine(p, 'ctrl-a');
  });

  await check('the window tabs follow the session and switch windows', async () => {
    await eventually('one window tab', async () => (await p.$$('#windows .tab')).length === 1);
    await p.tap('#new-window');
    await eventually('two window tabs, the new one active', async () => {
      const tabs = await p.$$eval('#windows .tab', (ts) => ts.map((t) => t.classList.contains('active')));
      return tabs.length === 2 && tabs[1] && !tabs[0];
    });
    await p.tap('#windows .tab >> nth=0');
    await eventually('the first window active again', async () =>
      p.$eval('#windows .tab >> nth=0', (t) => t.classList.contains('active')),
    );
    await seeLine(p, 'aXb', 'the first window\'s screen');
  });

  await check('the menu offers the multiplexer\'s actions', async () => {
    await p.tap('#menu-button');
    await p.waitForSelector('#menu[open]');
    for (const action of ['next-window', 'rename-window', 'split-right', 'scroll-up', 'detach'])
      if (!(await p.$(`#menu [data-action="${action}"]`))) throw new Error(`no ${action} in the menu`);
    await p.screenshot({ path: join(out, 'terminal-phone-menu.png') });
    await p.tap('#menu .sheet-head button');
    await p.waitForSelector('#menu:not([open])', { state: 'attached' });
  });

  await check('an action from the menu reaches the session', async () => {
    await p.tap('#menu-button');
    await p.tap('#menu [data-action="split-down"]');
    await p.waitForSelector('#menu:not([open])', { state: 'attached' });
    await eventually('a window with two panes', async () =>
      (await api(port, 'GET', '/api/windows?session=main')).some((w) => w.panes === 2),
    );
  });

  await check('a swipe over the terminal scrolls back and "Back to live" returns', async () => {
    const view = `main__${await p.evaluate(() => sessionStorage.getItem('kelm.client'))}`;
    const inMode = () =>
      spawnSync('tmux', ['display', '-p', '-t', view, '#{pane_in_mode}'], { env }).stdout.toString().trim();
    if (inMode() !== '0') throw new Error(`the view ${view} is not live to begin with: ${JSON.stringify(inMode())}`);
    const box = await p.locator('#terminal').boundingBox();
    const cdp = await phone.newCDPSession(p);
    const x = box.x + box.width / 2;
    let y = box.y + box.height * 0.3;
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x, y }] });
    for (let i = 0; i < 12; i++) {
      y += 20;
      await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: [{ x, y }] });
    }
    await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
    await p.waitForSelector('#live:not([hidden])');
    await eventually('the pane in its scroll mode', () => inMode() === '1');
    await p.screenshot({ path: join(out, 'terminal-phone-scrolled.png') });
    await p.tap('#live');
    await eventually('the pane live again', () => inMode() === '0');
    await p.waitForSelector('#live[hidden]', { state: 'attached' });
  });

  await check('a terminal removed by the agent says why and opens again', async () => {
    const clients = await api(port, 'GET', '/api/clients');
    const ours = clients.find((c) => c.device === 'Chrome on Android');
    if (!ours) throw new Error(`the page's terminal is not listed: ${JSON.stringify(clients)}`);
    await api(port, 'DELETE', `/api/clients/${ours.id}`);
    await p.waitForSelector('#notice:not([hidden])');
    const said = await p.textContent('#notice-text');
    if (!/disconnected/.test(said)) throw new Error(`the notice says ${JSON.stringify(said)}`);
    await p.screenshot({ path: join(out, 'terminal-phone-disconnected.png') });
    await p.tap('#notice-action');
    await eventually('connected again', () => p.$eval('#link-state', (d) => d.classList.contains('open')));
    await p.waitForSelector('#notice[hidden]', { state: 'attached' });
  });

  await check('the sessions page lists, creates and ends sessions on a phone', async () => {
    await p.goto(`${base}/sessions`);
    await p.waitForSelector('li[data-session="main"]');
    await p.fill('#new-name', 'phone-made');
    await p.tap('#create button');
    await p.waitForSelector('li[data-session="phone-made"]');
    await p.screenshot({ path: join(out, 'sessions-phone.png') });
    await p.tap('li[data-session="phone-made"] .end');
    await p.waitForSelector('li[data-session="phone-made"]', { state: 'detached' });
    const left = await api(port, 'GET', '/api/sessions');
    if (left.some((s) => s.name === 'phone-made')) throw new Error('the ended session is still there');
  });

  const desktop = await browser('desktop', { viewport: { width: 1280, height: 800 } });
  const d = desktop.pages()[0] || (await desktop.newPage());
  d.on('dialog', (dialog) => dialog.accept());

  await check('the terminal page on a desktop', async () => {
    await openTerminal(d, `${base}/?k=${token}`);
    if (await d.isVisible('#keys')) throw new Error('a key row on a desktop with a mouse');
    await d.click('#terminal');
    await typeLine(d, 'echo desk');
    await seeLine(d, 'desk');
  });
  await d.screenshot({ path: join(out, 'terminal-desktop.png') });

  await check('the sessions page lists a session made through the API and opens it', async () => {
    await api(port, 'POST', '/api/sessions', { name: 'e2e-made' });
    await d.goto(`${base}/sessions`);
    await d.waitForSelector('li[data-session="e2e-made"]');
    await d.screenshot({ path: join(out, 'sessions-desktop.png') });
    await d.click('li[data-session="e2e-made"] .open');
    await d.waitForURL(`${base}/s/e2e-made/`);
    await eventually('the terminal connected', () => d.$eval('#link-state', (x) => x.classList.contains('open')));
    if ((await d.textContent('#session-name')) !== 'e2e-made') throw new Error('the page names another session');
    await eventually('the shell prompt', async () => (await screen(d)).some((line) => line.startsWith('$')));
    await d.click('#terminal');
    await typeLine(d, 'tmux display -p "in #{session_group}"');
    await seeLine(d, 'in e2e-made');
  });

  await check('the assets are immutable and served before signing in', async () => {
    const html = await (await fetch(`${base}/sessions`, { headers: { 'x-varlith-token': token } })).text();
    const asset = /src="(\/assets\/[^"]+\.js)"/.exec(html);
    if (!asset) throw new Error('the sessions page names no script under /assets/');
    const res = await fetch(base + asset[1]);
    if (res.status !== 200) throw new Error(`${asset[1]}: ${res.status}`);
    if (!/immutable/.test(res.headers.get('cache-control') || '')) throw new Error(`${asset[1]}: ${res.headers.get('cache-control')}`);
    const worker = await fetch(`${base}/sw.js`, { headers: { 'x-varlith-token': token } });
    if (!(await worker.text()).includes(asset[1])) throw new Error('the service worker does not keep the page\'s script');
  });

  // The vault page: prompts answer with what the test queues, in turn.
  const answers = [];
  const vaultBrowser = await browser('vault', { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true });
  const v = vaultBrowser.pages()[0] || (await vaultBrowser.newPage());
  v.on('dialog', (dialog) => (dialog.type() === 'prompt' ? dialog.accept(answers.shift() ?? '') : dialog.accept()));
  const ran = () => v.evaluate(() => window.__ran);

  await check('the vault page opens the note it names, with its attachments through the read token', async () => {
    await api(port, 'POST', '/api/docs', { title: 'Plan', content: '# Plan\nThe [[Ideas]] come first.\n\n![[pixel.png]]\n' });
    await api(port, 'POST', '/api/docs', {
      title: 'Ideas',
      content: '# Ideas\n\n<img src=x onerror="window.__ran=1"><script>window.__ran=2</script>\n\n[run](javascript:window.__ran=3)\n',
    });
    const put = await fetch(`${base}/api/docs/vault/file/pixel.png`, {
      method: 'PUT',
      headers: { 'x-varlith-token': token },
      body: pixel,
    });
    if (put.status !== 200) throw new Error(`PUT pixel.png: ${put.status} ${await put.text()}`);
    await v.goto(`${base}/vault?k=${token}&note=Plan`);
    await v.waitForSelector('#note h1');
    const said = await v.textContent('#note');
    if (!/Plan/.test(said) || !/come first/.test(said)) throw new Error(`the note reads ${JSON.stringify(said)}`);
    await eventually('the picture loaded', () => v.$eval('#note img', (i) => i.complete && i.naturalWidth === 1));
    const src = await v.$eval('#note img', (i) => i.getAttribute('src'));
    if (!/[?&]t=[0-9a-f]{32}/.test(src)) throw new Error(`the picture comes from ${src}`);
    await v.screenshot({ path: join(out, 'vault-phone.png') });
  });

  await check('a note\'s HTML, scripts and javascript: links never run', async () => {
    await v.tap('#note a.wiki');
    await eventually('the linked note open', async () => (await v.textContent('#note-title')) === 'Ideas');
    const said = await v.textContent('#note');
    if (!said.includes('<img src=x onerror=') || !said.includes('<script>')) throw new Error(`the note reads ${JSON.stringify(said)}`);
    if ((await v.$$('#note img, #note script, #note a[href^="javascript"]')).length) throw new Error('markup of the note reached the page');
    if ((await ran()) !== undefined) throw new Error(`the note ran ${await ran()}`);
  });

  await check('a note written on disk appears in the open page', async () => {
    writeFileSync(join(vaultDir, 'Disk.md'), '# Disk\nwritten on disk\n');
    await eventually('the note in the tree', () => v.$('#tree a[data-path="Disk.md"]'));
  });

  await check('the tree lists a sent document by its title, not its file name', async () => {
    await api(port, 'POST', '/api/docs', { title: 'Release plan', name: 'brief-0412.md', content: 'what ships first\n' });
    await eventually('the note in the tree under its title', async () => {
      const a = await v.$('#tree a[data-path="brief-0412.md"]');
      return a && (await a.textContent()) === 'Release plan';
    });
  });

  await check('task lists and callouts render as the notes app draws them', async () => {
    writeFileSync(join(vaultDir, 'Tasks.md'), '# Tasks\n\n- [ ] open\n- [x] shut\n\n> [!warning] Mind the gap\n> the body\n');
    await eventually('the note in the tree', () => v.$('#tree a[data-path="Tasks.md"]'));
    await v.$eval('#tree a[data-path="Tasks.md"]', (a) => a.click());
    await eventually('the note open', async () => (await v.textContent('#note-title')) === 'Tasks');
    const boxes = await v.$$eval('#note li.task-item input.task[type="checkbox"]', (bs) => bs.map((b) => b.checked));
    if (JSON.stringify(boxes) !== '[false,true]') throw new Error(`the task boxes read ${JSON.stringify(boxes)}`);
    const title = await v.$eval('#note blockquote.callout[data-callout="warning"] .callout-title', (t) => t.textContent);
    if (title !== 'Mind the gap') throw new Error(`the callout's title reads ${JSON.stringify(title)}`);
    if ((await v.textContent('#note')).includes('[!warning]')) throw new Error('the callout marker is shown');
  });

  await check('a note is edited and saved, and a change made meanwhile is not overwritten', async () => {
    await v.tap('#tree-toggle');
    await v.tap('#tree a[data-path="Disk.md"]');
    await eventually('the note open', async () => (await v.textContent('#note-title')) === 'Disk');
    await v.tap('#edit');
    await v.fill('#text', '# Disk\nedited in the page\n');
    await v.tap('#save');
    await eventually('saved on disk', () => readFileSync(join(vaultDir, 'Disk.md'), 'utf8') === '# Disk\nedited in the page\n');
    // The page reads the saved note back before it closes the editor: an
    // Edit tapped before that would be closed under the typing.
    await v.waitForSelector('#editor[hidden]', { state: 'attached' });
    await v.tap('#edit');
    await v.fill('#text', '# Disk\nmine\n');
    writeFileSync(join(vaultDir, 'Disk.md'), '# Disk\nchanged meanwhile\n');
    await v.tap('#save');
    await eventually('the refusal told', async () => /changed on the machine/.test(await v.textContent('#toast')));
    if (readFileSync(join(vaultDir, 'Disk.md'), 'utf8') !== '# Disk\nchanged meanwhile\n') throw new Error('the other change was overwritten');
    await v.tap('#toast button');
    await eventually('the other change shown', async () => /changed meanwhile/.test(await v.textContent('#note')));
  });

  await check('notes are made, renamed and trashed from the page', async () => {
    answers.push('Fresh');
    await v.tap('#new-note');
    await eventually('the new note on disk', () => existsSync(join(vaultDir, 'Fresh.md')));
    await v.waitForSelector('#editor:not([hidden])');
    await v.tap('#cancel');
    answers.push('Renamed');
    await v.tap('#rename');
    await eventually('renamed on disk', () => existsSync(join(vaultDir, 'Renamed.md')) && !existsSync(join(vaultDir, 'Fresh.md')));
    await eventually('the page on the new name', async () => (await v.textContent('#note-path')) === 'Renamed.md');
    await v.tap('#trash');
    await eventually('in the trash', () => existsSync(join(vaultDir, '.trash', 'Renamed.md')));
    await v.waitForSelector('#note-head[hidden]', { state: 'attached' });
    await v.screenshot({ path: join(out, 'vault-phone-after.png') });
  });

  await check('an enabled plugin runs in its own frame, writes a note through the bridge and reaches nothing else', async () => {
    const plugins = join(vaultDir, '.obsidian', 'plugins');
    mkdirSync(join(plugins, 'hello'), { recursive: true });
    mkdirSync(join(plugins, 'needy'), { recursive: true });
    writeFileSync(join(vaultDir, '.obsidian', 'community-plugins.json'), JSON.stringify(['hello', 'needy']));
    for (const id of ['hello', 'needy'])
      writeFileSync(join(plugins, id, 'manifest.json'), JSON.stringify({ id, name: id, version: '1.0.0' }));
    writeFileSync(join(plugins, 'needy', 'main.js'), "require('electron');");
    writeFileSync(
      join(plugins, 'hello', 'main.js'),
      `const { Plugin, Notice } = require('obsidian');
module.exports = class extends Plugin {
  async onload() {
    const tried = [];
    try { await fetch('/api/version'); tried.push('fetch:reached'); } catch { tried.push('fetch:failed'); }
    try { tried.push('cookie:' + JSON.stringify(document.cookie)); } catch { tried.push('cookie:failed'); }
    try { tried.push('parent:' + typeof window.parent.document.body); } catch { tried.push('parent:failed'); }
    await this.saveData({ runs: 1 });
    const data = await this.loadData();
    await this.app.vault.create('FromPlugin.md', '# From plugin\\n' + tried.join(' ') + ' data:' + data.runs + '\\n');
    new Notice('hello ran');
  }
};`,
    );
    await v.goto(`${base}/vault`);
    await eventually('the note the plugin wrote', () => existsSync(join(vaultDir, 'FromPlugin.md')));
    const text = readFileSync(join(vaultDir, 'FromPlugin.md'), 'utf8');
    if (text !== '# From plugin\nfetch:failed cookie:failed parent:failed data:1\n') throw new Error(`the plugin wrote ${JSON.stringify(text)}`);
    const sandbox = await v.getAttribute('iframe[data-plugin="hello"]', 'sandbox');
    if (sandbox !== 'allow-scripts') throw new Error(`the frame's sandbox is ${sandbox}`);
    await v.waitForSelector('.plugin-failed[data-plugin="needy"]');
    const line = await v.textContent('.plugin-failed[data-plugin="needy"]');
    if (!/needs electron/.test(line)) throw new Error(`the failing plugin says ${line}`);
  });
}

function stop() {
  stopping ??= (async () => {
    for (const c of contexts) await Promise.race([c.close().catch(() => undefined), sleep(10000)]);
    await stopAgent();
    spawnSync('tmux', ['kill-server'], { env, stdio: 'ignore', timeout: 10000 });
    // The janitor ends what is still running (a browser that would not
    // close) and removes the folder; it is waited for, so that nothing of
    // the run outlives it.
    const gone = new Promise((r) => (janitor.exitCode !== null ? r() : janitor.once('exit', r)));
    janitor.stdin.end();
    await Promise.race([gone, sleep(10000)]);
    rmSync(dir, { recursive: true, force: true });
  })();
  return stopping;
}

// A signal ends the run as a failure, with the same clean-up.
for (const [signal, status] of [['SIGINT', 130], ['SIGTERM', 143], ['SIGHUP', 129]])
  process.on(signal, () => {
    console.log(`FAILED  stopped by ${signal}`);
    stop().finally(() => process.exit(status));
  });

// The run's own deadline comes before the runner's time-out, so that its
// clean-up and its screenshots still happen.
const deadline = Number(args.deadline || 0) * 1000;
let deadlineTimer;
const overrun = new Promise((_, reject) => {
  if (deadline > 0)
    deadlineTimer = setTimeout(() => reject(new Error(`the run did not end within ${deadline / 1000} s`)), deadline);
});

let code = 0;
try {
  await Promise.race([main(), overrun]);
} catch (e) {
  code = 1;
  if (failed === 0) {
    failed++;
    console.log(`FAILED  ${e.message}`);
  }
  for (const [i, c] of contexts.entries())
    for (const page of c.pages()) await page.screenshot({ path: join(out, `failure-${i}.png`) }).catch(() => undefined);
  writeFileSync(join(out, 'agent-output.txt'), agentOutput);
  console.log(`the agent's output is in ${join(out, 'agent-output.txt')}`);
} finally {
  clearTimeout(deadlineTimer);
  await stop();
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(code);
