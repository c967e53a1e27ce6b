'use strict';
// Waiting for recorded entries: a waiter sits in `waiters` (a Set) and is
// checked each time something is recorded; finish(err) ends it early.

// Resolves with find() once it yields at least `count` entries; rejects after
// timeoutMs with an error naming `what` and carrying the entries found.
function waitForMatches(waiters, find, { count = 1, timeoutMs = 5000 } = {}, what = 'entries') {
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

module.exports = { waitForMatches };
