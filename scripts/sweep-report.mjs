// The table of a sweep (scripts/sweep): reads the JUnit files of its runs
// (<group>-<n>.xml, from ctest or node --test) and prints, per group, how
// many tests ran how often, and every test that failed or did not run in
// some run: its failures, its runs and the numbers of the failed runs.
//   node scripts/sweep-report.mjs <results folder>
import fs from 'node:fs';
import path from 'node:path';

const dir = process.argv[2];
if (!dir || !fs.existsSync(dir)) {
  console.error('usage: sweep-report.mjs <results folder>');
  process.exit(2);
}

function unescapeXml(s) {
  return s.replace(/&(#x[0-9a-fA-F]+|#[0-9]+|lt|gt|amp|quot|apos);/g, (_, e) => {
    if (e[0] === '#') return String.fromCodePoint(e[1] === 'x' ? parseInt(e.slice(2), 16) : parseInt(e.slice(1), 10));
    return { lt: '<', gt: '>', amp: '&', quot: '"', apos: "'" }[e];
  });
}

// The queue of a group (<results>/../queues/<group>): its lines, "kind what
// name", in run order; run n is line n.
const queues = new Map();
function queueLine(group, n) {
  if (!queues.has(group)) {
    const file = path.join(dir, '..', 'queues', group);
    queues.set(group, fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n') : []);
  }
  return queues.get(group)[n - 1]?.split(' ') ?? [];
}

// The test cases of one file: {name, ok}. ctest writes status="run|fail|
// notrun|disabled"; node writes a <failure> or <skipped> child, and nests
// suites (their names lead the test's name, after the file's).
function cases(text) {
  const found = [];
  if (/<testcase [^>]*status="/.test(text)) {
    for (const m of text.matchAll(/<testcase name="([^"]*)"[^>]*status="([^"]*)"/g)) {
      found.push({ name: unescapeXml(m[1]), ok: m[2] === 'run' });
    }
    return found;
  }
  const stack = [];
  for (const m of text.matchAll(/<(\/?)(testsuite|testcase)\b([^>]*?)(\/?)>|<(failure|skipped)\b/g)) {
    if (m[5]) {
      if (stack.length && stack.at(-1).kind === 'testcase') stack.at(-1).ok = false;
      continue;
    }
    const [, closing, kind, attrs, selfClosing] = m;
    if (closing) {
      const item = stack.pop();
      if (kind === 'testcase') found.push({ name: item.name, ok: item.ok });
      continue;
    }
    const name = unescapeXml(/name="([^"]*)"/.exec(attrs)?.[1] ?? '');
    const parents = stack.filter((s) => s.kind === 'testsuite').map((s) => s.name);
    const full = [...parents, name].join(' > ');
    if (selfClosing) {
      if (kind === 'testcase') found.push({ name: full, ok: true });
      continue;
    }
    stack.push({ kind, name: kind === 'testsuite' ? name : full, ok: true });
  }
  return found;
}

const groups = new Map(); // group -> {files, tests: Map(name -> {runs, failed: []})}
for (const f of fs.readdirSync(dir).filter((f) => f.endsWith('.xml')).sort()) {
  const m = /^(.*)-(\d+)\.xml$/.exec(f);
  if (!m) continue;
  const [, group, n] = m;
  if (!groups.has(group)) groups.set(group, { files: 0, tests: new Map() });
  const g = groups.get(group);
  g.files += 1;
  // A node run is of one file: its name leads the names of its tests.
  const [kind, what] = queueLine(group, Number(n));
  for (const c of cases(fs.readFileSync(path.join(dir, f), 'utf8'))) {
    const name = kind === 'node' && !c.name.startsWith('/') ? `${what} > ${c.name}` : c.name;
    if (!g.tests.has(name)) g.tests.set(name, { runs: 0, failed: [] });
    const t = g.tests.get(name);
    t.runs += 1;
    if (!c.ok) t.failed.push(n);
  }
}

let failures = 0;
for (const [group, g] of groups) {
  const tests = [...g.tests.entries()];
  const runs = tests.map(([, t]) => t.runs);
  const bad = tests.filter(([, t]) => t.failed.length > 0);
  console.log(
    `${group}: ${tests.length} tests, ` +
      `runs per test ${Math.min(...runs)}-${Math.max(...runs)}, ${bad.length} with failures`,
  );
  for (const [name, t] of bad.sort((a, b) => b[1].failed.length - a[1].failed.length)) {
    console.log(`  ${t.failed.length}/${t.runs}  ${name}  (${group}-${t.failed.join(' ')})`);
  }
  failures += bad.length;
}
if (groups.size === 0) {
  console.log('no results');
  process.exit(1);
}
process.exit(failures > 0 ? 1 : 0);
