#!/usr/bin/env node
// One table of the desktop's benchmark rows, from Google Benchmark's JSON
// files (--benchmark_out): each row's p50 and p99 where the benchmark counts
// them, else its mean time per iteration, and the p99's share of a 60 Hz
// frame, so a row past one frame stands out without reading every program.
// Then the views' frames alone, by view: the first frame, a scrolled frame,
// a redraw with nothing changed and a keystroke, at each size the benchmark
// ran (its argument), with the peer a benchmark timed beside it (`git diff`,
// `grep -ril`, `curl`: the counters named {peer}_p50_ms) and the ratio. Each
// frame is held to its goal: one frame (16.7 ms) up to ten times the first
// size a benchmark ran, 33 ms past that, and a growth no faster than the
// size's; an answer timed beside a peer, the peer's time.
//   node scripts/bench-table.mjs OUT/*.json
import { readFileSync } from 'node:fs';
import { basename } from 'node:path';

const frameMs = 16.7;
const toMs = { ns: 1e-6, us: 1e-3, ms: 1, s: 1e3 };
const rows = [];
const frames = [];

// What a benchmark measures, read from its name; none for what is no frame.
const kinds = [
  ['keystroke', /Keystroke|Typing|Typed/i],
  ['scrolled frame', /Scroll|Panned|Wheel/i],
  ['redraw, nothing changed', /NothingChange|Redraw|Unchanged|WhileNothing|Quiet|SameWidth|BuildAndLayout/i],
  // Open as in opening a view, not a library's name (OpenSsl…).
  ['first frame', /FirstFrame|FirstDraw|Cold|NewModel|Open(?!ssl)/i],
  ['frame', /Frame/i],
  // A view's work timed beside a peer's, or the peer on its own.
  ['beside a peer', /Beside/i],
];
const kindOf = (name) => kinds.find(([, re]) => re.test(name))?.[0];

// `size` is the run's own, where a program runs at one size a run (its
// JSON context's "size", e.g. a vault's notes).
function viewRow(program, b, p50, p99, size) {
  const [base, ...args] = b.name.split('/');
  const kind = kindOf(base);
  if (!kind) return;
  const peers = Object.keys(b)
    .filter((k) => k.endsWith('_p50_ms') && k !== 'p50_ms')
    .map((k) => [k.slice(0, -'_p50_ms'.length), b[k]]);
  const peer = peers.map(([n, v]) => `${n} ${v.toFixed(3)}`).join(', ');
  const ratio = peers.length && peers[0][1] > 0 ? (p50 / peers[0][1]).toFixed(2) : '';
  frames.push({
    view: program.replace(/^desktop_(app_)?/, '').replace(/_bench$/, ''),
    bench: base.replace(/^BM_/, ''),
    kind,
    size: [size, ...args.filter((a) => !/^(repeats|iterations|min_time|real_time|manual_time)/.test(a))]
      .filter(Boolean)
      .join(' '),
    cells: [p50.toFixed(3), p99.toFixed(3), (p99 / frameMs).toFixed(2), peer, ratio],
  });
}

for (const file of process.argv.slice(2)) {
  let doc;
  try {
    doc = JSON.parse(readFileSync(file, 'utf8'));
  } catch (e) {
    rows.push([basename(file, '.json'), `(unreadable: ${e.message})`, '', '', '']);
    continue;
  }
  // A second run of a program at another size is saved as "{program}@{size}".
  const program = basename(file, '.json').replace(/@.*$/, '');
  for (const b of doc.benchmarks ?? []) {
    if (b.run_type === 'aggregate' && b.aggregate_name !== 'median') continue;
    const mean = b.real_time * (toMs[b.time_unit] ?? 1e-6);
    const p50 = b.p50_ms ?? mean;
    const p99 = b.p99_ms ?? mean;
    rows.push([program, b.name, p50.toFixed(3), p99.toFixed(3), (p99 / frameMs).toFixed(2)]);
    if (b.run_type !== 'aggregate' || b.aggregate_name === 'median')
      viewRow(program, b, p50, p99, doc.context?.size ?? '');
  }
}

function print(head, body, left, lastLeft = false) {
  const width = head.map((h, i) => Math.max(h.length, ...body.map((r) => r[i].length)));
  const toLeft = (i) => i < left || (lastLeft && i === head.length - 1);
  const line = (r) => r.map((c, i) => (toLeft(i) ? c.padEnd(width[i]) : c.padStart(width[i]))).join('  ');
  console.log(line(head));
  console.log(width.map((w) => '-'.repeat(w)).join('  '));
  for (const r of body) console.log(line(r));
}
print(['program', 'benchmark', 'p50 ms', 'p99 ms', 'p99 / 16.7 ms'], rows, 2);
const measured = rows.filter((r) => r[4] !== '');
const over = measured.filter((r) => Number(r[4]) > 1).length;
console.log(`\n${measured.length} rows, ${over} past one frame (the p99 where counted, else the mean)`);

// The views' frames, each view's measures in one order and its sizes as
// they grow, so a row ten times the size stands under its first.
const order = ['first frame', 'scrolled frame', 'redraw, nothing changed', 'keystroke', 'frame', 'beside a peer'];
const num = (s) => Number((s.match(/\d+/) ?? ['0'])[0]);
frames.sort(
  (a, b) =>
    a.view.localeCompare(b.view) ||
    order.indexOf(a.kind) - order.indexOf(b.kind) ||
    a.bench.localeCompare(b.bench) ||
    a.size.replace(/\d+/g, '#').localeCompare(b.size.replace(/\d+/g, '#')) ||
    num(a.size) - num(b.size) ||
    a.size.localeCompare(b.size),
);
// A peer's own run ("GrepBeside": `grep -ril` alone) is the peer's time,
// held to no goal of ours.
const peerAlone = /^(Grep|Cp|Git|Curl|Find|Cat)Beside/;
// Rows of one benchmark at its sizes: the same name and measure, the sizes
// alike but for the first number, the one that grows.
const shape = (f) => [f.view, f.bench, f.kind, f.size.replace(/\d+/, '#')].join('\u0001');
const first = new Map();
for (const f of frames) {
  const k = shape(f);
  if (!first.has(k) || num(f.size) < num(first.get(k).size)) first.set(k, f);
}
for (const f of frames) {
  const base = first.get(shape(f));
  const times = num(base.size) > 0 ? num(f.size) / num(base.size) : 1;
  if (peerAlone.test(f.bench)) {
    f.goal = '';
    f.judged = 'the peer alone';
    continue;
  }
  const p99 = Number(f.cells[1]);
  const grew = f !== base && Number(base.cells[1]) > 0 ? p99 / Number(base.cells[1]) : 0;
  if (f.cells[4] !== '') {
    // An answer that waits on the machine (a read, a search) stands beside
    // its peer's: level with it (within a tenth, the noise of two runs of
    // one read) or under.
    f.goal = 'the peer';
    f.over = Number(f.cells[4]) > 1.1;
  } else {
    const goal = times > 10 ? 33 : frameMs;
    f.goal = goal.toFixed(1);
    f.over = p99 > goal;
  }
  // Growth past the size's own, with room for the timer's noise below a
  // millisecond.
  f.steep = f !== base && times > 1 && grew > 1.5 * times && p99 - Number(base.cells[1]) > 1;
  f.judged = [
    f.over ? 'past the goal' : 'within',
    f !== base && times > 1 ? `×${grew.toFixed(1)} for ×${times.toFixed(0)}` : '',
    f.steep ? 'faster than its size' : '',
  ]
    .filter(Boolean)
    .join(', ');
}
console.log('\n== every view\'s frames');
print(
  ['view', 'benchmark', 'measure', 'size', 'p50 ms', 'p99 ms', 'p99 / 16.7 ms', 'peer p50 ms', 'ours / peer', 'goal ms', 'against the goal'],
  frames.map((f) => [f.view, f.bench, f.kind, f.size, ...f.cells, f.goal, f.judged]),
  4,
  true,
);
const judged = frames.filter((f) => f.goal !== '');
const past = judged.filter((f) => f.over).length;
const steep = judged.filter((f) => f.steep).length;
console.log(
  `\n${frames.length} frames, ${frames.length - judged.length} of them a peer alone; of the ${judged.length} others ` +
    `${past} past their goal (16.7 ms up to ten times the first size, 33 ms past it, a peer's time beside it) and ${steep} growing faster than their size`,
);
