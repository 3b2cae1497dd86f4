// coturn for the media tests, started and ended by the test: the sessions' STUN server and, with
// long-term credentials, their TURN relay.

import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { until } from './harness.mjs';

async function freePort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// coturn on loopback: STUN for every session, TURN (long-term credentials) for one.
export async function startCoturn() {
  const port = await freePort();
  const dir = mkdtempSync(join(tmpdir(), 'wayloft-turn-'));
  const low = 40000 + Math.floor(Math.random() * 20000);
  const child = spawn('turnserver', ['-n', '--listening-ip=127.0.0.1', '--relay-ip=127.0.0.1', `--listening-port=${port}`,
    `--min-port=${low}`, `--max-port=${low + 200}`, '--lt-cred-mech', '--user=wayloft:relay-secret', '--realm=wayloft.test',
    '--no-tls', '--no-dtls', '--no-cli', '--allow-loopback-peers', '--simple-log', `--pidfile=${join(dir, 'pid')}`,
    `--log-file=${join(dir, 'turn.log')}`], { stdio: 'ignore', detached: true });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  // Ready once it answers on its TCP listener.
  await until(() => new Promise((resolve) => {
    const probe = createServer();
    probe.once('error', () => resolve(true));  // the port is taken: coturn listens
    probe.listen(port, '127.0.0.1', () => probe.close(() => resolve(false)));
  }), 'coturn to listen', 10000);
  return {
    port,
    stop: async () => {
      try {
        process.kill(-child.pid, 'SIGTERM');
      } catch {
        // Already gone.
      }
      await Promise.race([exited, new Promise((r) => setTimeout(r, 5000))]);
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {
        // Ended on SIGTERM.
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
