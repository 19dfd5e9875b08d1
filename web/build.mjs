// Builds the pages the agent serves into one folder (web/dist unless --out
// says otherwise): the three pages, the manifest and the service worker at
// the top, and every script, style sheet, font and icon under assets/ with a
// content hash in its name. Clients keep assets/ for a year without asking
// again, so a changed asset must get a new name; everything else is
// revalidated on each visit.
//
// The output is first written to a sibling folder and then moved into place,
// so a reader (the packing step, a running agent) never sees half of it.
import { createHash } from 'node:crypto';
import { cpSync, existsSync, mkdirSync, readdirSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import * as esbuild from 'esbuild';
import { iconPNG, iconSVG } from './icon.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const src = join(here, 'src');

function outDir() {
  const i = process.argv.indexOf('--out');
  if (i < 0) return join(here, 'dist');
  if (!process.argv[i + 1]) throw new Error('--out needs a folder');
  return resolve(process.argv[i + 1]);
}

const hashOf = (bytes) => createHash('sha256').update(bytes).digest('hex').slice(0, 10);

// The font package lists a WOFF fallback beside every WOFF2 file; every
// browser that runs the terminal reads WOFF2, so the fallbacks stay out.
const woff2Only = {
  name: 'woff2-only',
  setup(build) {
    build.onLoad({ filter: /@fontsource[\\/].*\.css$/ }, (args) => ({
      contents: readFileSync(args.path, 'utf8').replace(/,\s*url\([^)]*\.woff\)\s*format\(['"]woff['"]\)/g, ''),
      loader: 'css',
      resolveDir: dirname(args.path),
    }));
  },
};

async function bundle(stage) {
  const result = await esbuild.build({
    entryPoints: { terminal: join(src, 'terminal.js'), sessions: join(src, 'sessions.js'), vault: join(src, 'vault.js'), 'vault-frame': join(src, 'vault-frame.js') },
    outdir: stage,
    entryNames: 'assets/[name]-[hash]',
    assetNames: 'assets/[name]-[hash]',
    bundle: true,
    format: 'esm',
    minify: true,
    target: ['es2021', 'chrome100', 'safari15', 'firefox100'],
    loader: { '.woff2': 'file', '.woff': 'file' },
    legalComments: 'eof',
    metafile: true,
    logLevel: 'warning',
    plugins: [woff2Only],
  });
  // Asset names by their entry's short name: "terminal.js", "terminal.css".
  const names = {};
  for (const [file, out] of Object.entries(result.metafile.outputs)) {
    if (!out.entryPoint) continue;
    const entry = out.entryPoint.replace(/^.*[\\/]/, '').replace(/\.js$/, '');
    if (entry === 'vault-frame') {
      // A plugin's frame has an opaque origin: its script lies under
      // /assets/vault/, which the agent serves to any origin.
      mkdirSync(join(stage, 'assets', 'vault'), { recursive: true });
      const moved = join(stage, 'assets', 'vault', resolve(file).replace(/^.*[\\/]/, ''));
      renameSync(resolve(file), moved);
      names[`${entry}.js`] = '/' + relative(stage, moved).split('\\').join('/');
      continue;
    }
    names[`${entry}.js`] = '/' + relative(stage, resolve(file)).split('\\').join('/');
    if (out.cssBundle) names[`${entry}.css`] = '/' + relative(stage, resolve(out.cssBundle)).split('\\').join('/');
  }
  return names;
}

function icons(stage) {
  const made = {
    'icon.svg': Buffer.from(iconSVG()),
    'icon-180.png': iconPNG(180),
    'icon-192.png': iconPNG(192),
    'icon-512.png': iconPNG(512),
    'icon-maskable-512.png': iconPNG(512, { maskable: true }),
  };
  const names = {};
  for (const [name, bytes] of Object.entries(made)) {
    const dot = name.lastIndexOf('.');
    const file = `assets/${name.slice(0, dot)}-${hashOf(bytes)}${name.slice(dot)}`;
    writeFileSync(join(stage, file), bytes);
    names[name] = '/' + file;
  }
  return names;
}

// Replaces every {{asset:NAME}} with the hashed path of NAME; a name the
// build did not make is a mistake in the page, not something to leave in.
function fill(text, names, from) {
  return text.replace(/\{\{asset:([^}]+)\}\}/g, (_, name) => {
    if (!names[name]) throw new Error(`${from}: no asset named ${name}`);
    return names[name];
  });
}

// Every file under assets/, as the paths that pages ask for.
function assetPaths(stage) {
  const found = [];
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const full = join(dir, entry.name);
      if (entry.isDirectory()) walk(full);
      else found.push('/' + relative(stage, full).split('\\').join('/'));
    }
  };
  walk(join(stage, 'assets'));
  return found.sort();
}

async function main() {
  const out = outDir();
  const stage = `${out}.stage-${process.pid}`;
  rmSync(stage, { recursive: true, force: true });
  mkdirSync(join(stage, 'assets'), { recursive: true });
  try {
    const names = { ...(await bundle(stage)), ...icons(stage) };
    for (const file of ['terminal.html', 'sessions.html', 'vault.html', 'manifest.webmanifest'])
      writeFileSync(join(stage, file), fill(readFileSync(join(src, file), 'utf8'), names, file));
    // The style sheets pull the fonts in, so the worker's list is what the
    // bundler wrote rather than what the pages name.
    const worker = readFileSync(join(src, 'sw.js'), 'utf8');
    if (!worker.includes('"__ASSETS__"')) throw new Error('sw.js: no "__ASSETS__" placeholder');
    writeFileSync(join(stage, 'sw.js'), worker.replace('"__ASSETS__"', JSON.stringify(assetPaths(stage))));
    mkdirSync(join(stage, 'licenses'));
    const licences = {
      'xterm.txt': '@xterm/xterm/LICENSE',
      'xterm-addon-fit.txt': '@xterm/addon-fit/LICENSE',
      'jetbrains-mono.txt': '@fontsource/jetbrains-mono/LICENSE',
      'markdown-it.txt': 'markdown-it/LICENSE',
      'dompurify.txt': 'dompurify/LICENSE',
    };
    for (const [name, from] of Object.entries(licences))
      cpSync(join(here, 'node_modules', from), join(stage, 'licenses', name));
  } catch (e) {
    rmSync(stage, { recursive: true, force: true });
    throw e;
  }
  const old = `${out}.old-${process.pid}`;
  if (existsSync(out)) renameSync(out, old);
  renameSync(stage, out);
  rmSync(old, { recursive: true, force: true });
  console.log(`web pages built in ${out}`);
}

main().catch((e) => {
  console.error(`build-web: ${e.message}`);
  process.exit(1);
});
