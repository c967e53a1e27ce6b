// A reporter for `node --test` that records what did not run: every test or
// suite marked skip or todo, by its file and its path of suite names, with
// the reason given. Writes one JSON object to its destination when the run
// ends: { "tests": <count>, "skipped": [{ "name", "reason" }] }.
// scripts/check-skips.mjs reads it.
import path from 'node:path';

export default async function* skipReporter(source) {
  const stack = [];
  const skipped = [];
  let tests = 0;
  for await (const { type, data } of source) {
    if (type === 'test:start') {
      stack.length = data.nesting;
      stack.push(data.name);
    } else if (type === 'test:pass' || type === 'test:fail') {
      if (data.details?.type !== 'suite') tests += 1;
      const kind = data.skip !== undefined ? 'skip' : data.todo !== undefined ? 'todo' : null;
      if (kind === null) continue;
      const names = stack.slice(0, data.nesting);
      names.push(data.name);
      const file = data.file ? path.relative(process.cwd(), data.file) : '';
      const given = kind === 'skip' ? data.skip : data.todo;
      skipped.push({
        name: [file, ...names].filter(Boolean).join(' > '),
        reason: `${kind}${typeof given === 'string' && given ? `: ${given}` : ''}`,
      });
    }
  }
  yield `${JSON.stringify({ tests, skipped })}\n`;
}
