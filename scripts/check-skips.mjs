// Fails a test run in which a test did not run, unless that test is listed
// with its reason in tests/allowed-skips.txt. Reads the record of one run:
//   node scripts/check-skips.mjs ctest <junit file of ctest --output-junit>
//   node scripts/check-skips.mjs node  <file written by skip-reporter.mjs>
// A ctest test counts as not run when GoogleTest skipped it or it is
// disabled; a node test when it is marked skip or todo. Prints every test
// that did not run with its reason, and exits 1 when any is not allowed.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const allowedFile = path.join(root, 'tests', 'allowed-skips.txt');
const [kind, record] = process.argv.slice(2);

function unescapeXml(s) {
  return s.replace(/&(#x[0-9a-fA-F]+|#[0-9]+|lt|gt|amp|quot|apos);/g, (_, e) => {
    if (e[0] === '#') return String.fromCodePoint(e[1] === 'x' ? parseInt(e.slice(2), 16) : parseInt(e.slice(1), 10));
    return { lt: '<', gt: '>', amp: '&', quot: '"', apos: "'" }[e];
  });
}

// ctest's JUnit file: one <testcase name=".." status="run|fail|notrun|disabled">
// each; GoogleTest's reason follows the "file:line: Skipped" line of the output.
function ctestSkips(text) {
  const skipped = [];
  let tests = 0;
  for (const m of text.matchAll(/<testcase name="([^"]*)"[^>]*status="([^"]*)"[^>]*>([\s\S]*?)<\/testcase>/g)) {
    tests += 1;
    const [, name, status, body] = m;
    if (status !== 'notrun' && status !== 'disabled') continue;
    let reason = status === 'disabled' ? 'disabled' : 'skipped';
    const out = /<system-out>([\s\S]*?)<\/system-out>/.exec(body);
    const lines = out ? unescapeXml(out[1]).split('\n') : [];
    const at = lines.findIndex((l) => /: Skipped$/.test(l));
    if (at >= 0) {
      const why = [];
      for (const l of lines.slice(at + 1)) {
        if (l.startsWith('[')) break;
        if (l.trim()) why.push(l.trim());
      }
      if (why.length) reason += `: ${why.join(' ')}`;
    }
    skipped.push({ name: unescapeXml(name), reason });
  }
  return { tests, skipped };
}

// tests/allowed-skips.txt: "<test name> -- <why it cannot run here>" a line;
// blank lines and lines starting with # are comments.
function allowedSkips() {
  const allowed = new Map();
  for (const [i, raw] of fs.readFileSync(allowedFile, 'utf8').split('\n').entries()) {
    const line = raw.trim();
    if (!line || line.startsWith('#')) continue;
    const cut = line.indexOf(' -- ');
    if (cut <= 0 || !line.slice(cut + 4).trim()) {
      console.error(`${allowedFile}:${i + 1}: expected "<test name> -- <reason>"`);
      process.exit(2);
    }
    allowed.set(line.slice(0, cut).trim(), line.slice(cut + 4).trim());
  }
  return allowed;
}

if (!['ctest', 'node'].includes(kind) || !record) {
  console.error('usage: check-skips.mjs ctest|node <record file>');
  process.exit(2);
}
if (!fs.existsSync(record)) {
  console.error(`no record of the test run at ${record}`);
  process.exit(1);
}
const text = fs.readFileSync(record, 'utf8');
const { tests, skipped } = kind === 'ctest' ? ctestSkips(text) : JSON.parse(text);
if (tests === 0) {
  console.error(`no test ran (record: ${record})`);
  process.exit(1);
}
const allowed = allowedSkips();
const refused = skipped.filter((s) => !allowed.has(s.name));
for (const s of skipped) {
  const note = allowed.has(s.name) ? `allowed: ${allowed.get(s.name)}` : 'NOT ALLOWED';
  console.log(`   did not run: ${s.name} (${s.reason}) [${note}]`);
}
if (refused.length > 0) {
  console.log(
    `== FAILED: ${refused.length} of ${tests} tests did not run. Every test must run ` +
      'here: install what it needs, or list it in tests/allowed-skips.txt with the reason it cannot run.',
  );
  process.exit(1);
}
console.log(`== ${tests} tests, none skipped${skipped.length ? ` beyond the ${skipped.length} allowed` : ''}`);
