// Fails when a source file includes a folder above its own layer.
//
// The layers, lowest first; the folders of one layer may include each
// other. A file may include its own layer and those below it. The desktop
// app may include only the layers named in appMayUse. Tests and benchmark
// programs (tests/, bench/) may include anything; production code never
// includes tests/.
//
// Both forms of include are read. A quoted one names a file beside the
// including file when one is there (as the compiler looks first), else a
// path from the root; one in angle brackets is a path from the root.
//
// Usage: node scripts/check-layers.mjs [ROOT] (from anywhere; ROOT is the
// tree to check, the repository by default).
import { existsSync, readFileSync, readdirSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

const layers = [
  ['common'],
  ['base'],
  ['bridge/link', 'bridge/platform'],
  ['bridge/agents'],
  ['bridge/mcp'],
  ['bridge/research', 'bridge/jobs', 'bridge/apps'],
  ['bridge/api', 'bridge/services'],
  ['bridge/main.cpp'],
];
const appMayUse = ['common', 'base', 'bridge/link'];

const root = resolve(process.argv[2] ?? join(fileURLToPath(import.meta.url), '../..'));

// The layer index of a repository path, or -1 when no layer holds it.
function layerOf(path) {
  return layers.findIndex((folders) =>
    folders.some((f) => path === f || path.startsWith(f + '/')));
}

// The repository path an include names, or null when it leaves the tree.
function includedPath(file, quoted, target) {
  let path = resolve(root, target);
  if (quoted) {
    const beside = resolve(root, dirname(file), target);
    if (existsSync(beside)) path = beside;
  }
  const rel = relative(root, path);
  if (rel.startsWith('..') || rel === '') return null;
  return rel.split(sep).join('/');
}

function* sources(dir) {
  if (!existsSync(join(root, dir))) return;
  for (const name of readdirSync(join(root, dir))) {
    const path = `${dir}/${name}`;
    if (statSync(join(root, path)).isDirectory()) yield* sources(path);
    else if (/\.(h|cpp)$/.test(name)) yield path;
  }
}

const problems = [];
for (const top of ['common', 'base', 'bridge', 'app']) {
  for (const file of sources(top)) {
    const lines = readFileSync(join(root, file), 'utf8').split('\n');
    lines.forEach((line, i) => {
      const m = /^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)/.exec(line);
      if (!m) return;
      const written = m[1] ?? m[2];
      const target = includedPath(file, m[1] !== undefined, written);
      if (target === null) return;
      // As the line names it: the path, and how it was written when that differs.
      let named = target;
      if (m[2] !== undefined) named = `<${written}>`;
      else if (target !== written) named = `${target} (written "${written}")`;
      const where = `${relative(root, join(root, file))}:${i + 1}`;
      if (target.startsWith('tests/')) {
        if (!/(_test\.cpp|test_main\.cpp)$|_tests?\//.test(file)) {
          problems.push(`${where}: production code includes ${named}`);
        }
        return;
      }
      const to = layerOf(target);
      if (to < 0) return;
      if (file.startsWith('app/')) {
        if (!appMayUse.some((f) => target.startsWith(f + '/'))) {
          problems.push(`${where}: the app includes ${named}; it may use only ${appMayUse.join(', ')}`);
        }
        return;
      }
      const from = layerOf(file);
      if (to > from) {
        problems.push(`${where}: includes ${named} (layer ${layers[to].join(', ')}) ` +
          `from layer ${layers[from].join(', ')}`);
      }
    });
  }
}

if (problems.length > 0) {
  console.error(problems.join('\n'));
  console.error(`${problems.length} include(s) against the layer order: ` +
    layers.map((l) => l.map((f) => f.replace('bridge/', '').replace('.cpp', '')).join(', '))
      .join(' < '));
  process.exit(1);
}
console.log('layers: every include goes down or stays in its layer');
