'use strict';
// Waiting for recorded entries: a waiter sits in `waiters` (a Set) and is
// checked each time something is recorded; finish(err) ends it early.

// How long a wait lasts when the caller names no time. A wait ends as soon
// as what it waits for is recorded, so the bound is generous: it only keeps
// a broken test from hanging, also on a busy machine.
const DEFAULT_WAIT_MS = 60000;
// The longest wait the control interface accepts.
const MAX_WAIT_MS = 120000;

// The wait time a control request asks for in its `timeoutMs` parameter.
function waitTimeOf(query) {
  return Math.min(query.has('timeoutMs') ? Number(query.get('timeoutMs')) : DEFAULT_WAIT_MS, MAX_WAIT_MS);
}

// Resolves with find() once it yields at least `count` entries; rejects after
// timeoutMs with an error naming `what` and carrying the entries found.
function waitForMatches(waiters, find, { count = 1, timeoutMs = DEFAULT_WAIT_MS } = {}, what = 'entries') {
  return new Promise((resolve, reject) => {
    const waiter = {
      check: () => {
        const found = find();
        if (found.length >= count) waiter.finish(null, found);
      },
      finish: (err, found) => {
        clearTimeout(waiter.timer);
        waiters.delete(waiter);
        if (err) reject(err);
        else resolve(found);
      },
    };
    waiter.timer = setTimeout(() => {
      const found = find();
      waiter.finish(Object.assign(new Error(`timed out after ${timeoutMs} ms waiting for ${count} ${what}; have ${found.length}`), { found }));
    }, timeoutMs);
    waiters.add(waiter);
    waiter.check();
  });
}

module.exports = { DEFAULT_WAIT_MS, waitForMatches, waitTimeOf };
