#!/usr/bin/env node
// One table of the desktop's benchmark rows, from Google Benchmark's JSON
// files (--benchmark_out): each row's p50 and p99 where the benchmark counts
// them, else its mean time per iteration, and the p99's share of a 60 Hz
// frame, so a row past one frame stands out without reading every program.
// Then the views' frames alone, by view: the first frame, a scrolled frame,
// a redraw with nothing changed and a keystroke, at each size the benchmark
// ran (its argument), with the peer a benchmark timed beside it (`git diff`,
// `grep -ril`, `curl`: the counters named {peer}_p50_ms) and the ratio.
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

function print(head, body, left) {
  const width = head.map((h, i) => Math.max(h.length, ...body.map((r) => r[i].length)));
  const line = (r) => r.map((c, i) => (i < left ? c.padEnd(width[i]) : c.padStart(width[i]))).join('  ');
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
console.log('\n== every view\'s frames');
print(
  ['view', 'benchmark', 'measure', 'size', 'p50 ms', 'p99 ms', 'p99 / 16.7 ms', 'peer p50 ms', 'ours / peer'],
  frames.map((f) => [f.view, f.bench, f.kind, f.size, ...f.cells]),
  4,
);
const past = frames.filter((f) => Number(f.cells[2]) > 1).length;
console.log(`\n${frames.length} frames, ${past} past one frame`);
