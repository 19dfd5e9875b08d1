#!/usr/bin/env node
// One table of the desktop's benchmark rows, from Google Benchmark's JSON
// files (--benchmark_out): each row's p50 and p99 where the benchmark counts
// them, else its mean time per iteration, and the p99's share of a 60 Hz
// frame, so a row past one frame stands out without reading every program.
//   node scripts/bench-table.mjs OUT/*.json
import { readFileSync } from 'node:fs';
import { basename } from 'node:path';

const frameMs = 16.7;
const toMs = { ns: 1e-6, us: 1e-3, ms: 1, s: 1e3 };
const rows = [];
for (const file of process.argv.slice(2)) {
  let doc;
  try {
    doc = JSON.parse(readFileSync(file, 'utf8'));
  } catch (e) {
    rows.push([basename(file, '.json'), `(unreadable: ${e.message})`, '', '', '']);
    continue;
  }
  for (const b of doc.benchmarks ?? []) {
    if (b.run_type === 'aggregate' && b.aggregate_name !== 'median') continue;
    const mean = b.real_time * (toMs[b.time_unit] ?? 1e-6);
    const p50 = b.p50_ms ?? mean;
    const p99 = b.p99_ms ?? mean;
    rows.push([basename(file, '.json'), b.name, p50.toFixed(3), p99.toFixed(3), (p99 / frameMs).toFixed(2)]);
  }
}
const head = ['program', 'benchmark', 'p50 ms', 'p99 ms', 'p99 / 16.7 ms'];
const width = head.map((h, i) => Math.max(h.length, ...rows.map((r) => r[i].length)));
const line = (r) => r.map((c, i) => (i < 2 ? c.padEnd(width[i]) : c.padStart(width[i]))).join('  ');
console.log(line(head));
console.log(width.map((w) => '-'.repeat(w)).join('  '));
for (const r of rows) console.log(line(r));
const measured = rows.filter((r) => r[4] !== '');
const over = measured.filter((r) => Number(r[4]) > 1).length;
console.log(`\n${measured.length} rows, ${over} past one frame (the p99 where counted, else the mean)`);
