#!/usr/bin/env node
'use strict';
// Brings a TCP port of a run's network namespace out to this namespace's
// loopback: every connection to 127.0.0.1:OUTER gets a relay of its own
// inside the run's namespace (through nsenter) to 127.0.0.1:INNER there.
// scripts/screen uses it for the VNC server of the run's display.
//
//   node scripts/port-relay.js PID INNER OUTER
//
// PID is a process in the run's namespace. Stops on SIGINT or SIGTERM.

const net = require('node:net');
const { spawn } = require('node:child_process');

// The inside half: standard input and output to 127.0.0.1:port.
const INSIDE = `const s = require('node:net').connect(Number(process.argv[1]), '127.0.0.1');
process.stdin.pipe(s); s.pipe(process.stdout);
s.on('error', () => process.exit(1)); s.on('close', () => process.exit(0));`;

function main([pid, inner, outer]) {
  if (!/^\d+$/.test(pid || '') || !/^\d+$/.test(inner || '') || !/^\d+$/.test(outer || '')) {
    process.stderr.write('usage: node port-relay.js PID INNER OUTER\n');
    process.exit(2);
  }
  const server = net.createServer((sock) => {
    const child = spawn('nsenter', [`--net=/proc/${pid}/ns/net`, process.execPath, '-e', INSIDE, inner],
      { stdio: ['pipe', 'pipe', 'ignore'] });
    sock.pipe(child.stdin);
    child.stdout.pipe(sock);
    const end = () => {
      sock.destroy();
      child.kill();
    };
    sock.on('error', end);
    sock.on('close', end);
    child.stdin.on('error', end);
    child.on('exit', end);
  });
  server.on('error', (err) => {
    process.stderr.write(`port-relay: ${err.message}\n`);
    process.exit(1);
  });
  server.listen(Number(outer), '127.0.0.1');
  for (const signal of ['SIGINT', 'SIGTERM']) process.once(signal, () => process.exit(0));
}

main(process.argv.slice(2));
