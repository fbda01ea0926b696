// What operators rely on, with the real binary: a clean stop under load (SIGTERM with 64
// connections of token requests: every request the server answered reaches its client, exit 0),
// metrics on a listener of their own, and readiness following a MariaDB server that goes away
// and comes back (a MariaDB of this file's own, not the one the other suites share).
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';
import { setTimeout as delay } from 'node:timers/promises';
import { promisify } from 'node:util';

import { repoRoot } from './lib/paths.js';
import { startServer } from './lib/server.js';
import { testTool } from './lib/testtool.js';

const run = promisify(execFile);
const kConnections = 64;
const kGraceMs = 10_000;
// Process teardown after the grace period (threads joined, pool closed).
const kTeardownMs = 2_000;

function get(url) {
  return fetch(url, { signal: AbortSignal.timeout(5_000) }).then(async (res) => ({
    status: res.status,
    body: await res.text(),
  }));
}

// One POST over the agent; resolves with the status and body, or the error it met.
function post(agent, url, body) {
  return new Promise((resolve) => {
    const req = http.request(
      url,
      { method: 'POST', agent, headers: { 'content-type': 'application/x-www-form-urlencoded' } },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString() }));
        res.on('error', (error) => resolve({ error }));
      },
    );
    req.on('error', (error) => resolve({ error }));
    req.end(body);
  });
}

test('SIGTERM under load: no answered request is lost, exit 0 within the grace period', async () => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'quillora-stop-'));
  after(() => rmSync(dir, { recursive: true, force: true }));
  const database = { type: 'sqlite', file: path.join(dir, 'quillora.db') };
  const server = await startServer({
    name: 'load',
    database,
    env: {
      QUILLORA_LOGGER_ROUTER_HTTPREQUESTS_ENABLED: 'true',
      QUILLORA_METRICS_ENABLED: 'true',
    },
    portEnv: { QUILLORA_METRICS_ADDR: (port) => `127.0.0.1:${port}` },
  });
  const metricsPort = server.ports.QUILLORA_METRICS_ADDR;
  after(() => server.stop());
  await testTool(database, ['create-resource', 'stock', '--permission', 'read']);
  const secret = 'Load-Secret-1234567890abcdef';
  await testTool(database, [
    'create-client', 'load-machine', '--secret', secret, '--client-credentials', '--permission', 'stock:read',
  ]);
  const form = new URLSearchParams({
    grant_type: 'client_credentials', client_id: 'load-machine', client_secret: secret, scope: 'stock:read',
  }).toString();

  // Metrics answer on their own port only.
  assert.equal((await get(server.url('/metrics'))).status, 404);
  const scraped = await get(`http://127.0.0.1:${metricsPort}/metrics`);
  assert.equal(scraped.status, 200);
  assert.match(scraped.body, /^quillora_build_info\{version="[^"]+",build_date="[^"]*",git_commit="[^"]*"\} 1$/m);

  const agent = new http.Agent({ keepAlive: true, maxSockets: kConnections });
  const outcomes = [];
  let signalledAt = null;
  const worker = async () => {
    for (;;) {
      const sentAt = Date.now();
      const outcome = await post(agent, server.url('/auth/token'), form);
      outcomes.push({ ...outcome, sentAt, answeredAt: Date.now() });
      if (outcome.error && signalledAt !== null) return;
      if (!server.running) return;
    }
  };
  const workers = Array.from({ length: kConnections }, worker);
  // Load until every connection has had answers, then ask for the stop mid-traffic.
  while (outcomes.filter((o) => o.status === 200).length < 4 * kConnections) await delay(50);
  signalledAt = Date.now();
  process.kill(server.pid, 'SIGTERM');
  await server.exited;
  const stoppedMs = Date.now() - signalledAt;
  await Promise.all(workers);
  agent.destroy();

  assert.equal(server.signal, null, 'the process ended by itself');
  assert.equal(server.exitCode, 0, server.logTail());
  assert.ok(stoppedMs <= kGraceMs + kTeardownMs, `stopped after ${stoppedMs} ms`);

  const answered = outcomes.filter((o) => !o.error);
  for (const o of answered) {
    assert.equal(o.status, 200, o.body);
    assert.ok(JSON.parse(o.body).access_token, o.body);
  }
  // Refused connections only once the stop was asked for, and only as connection errors.
  for (const o of outcomes.filter((x) => x.error)) {
    assert.ok(o.sentAt >= signalledAt - 50, `${o.error.code ?? o.error.message} before the stop`);
    assert.match(o.error.code ?? o.error.message, /ECONNRESET|ECONNREFUSED|EPIPE|socket hang up/);
  }
  // Every answer the server wrote in its access log reached its client.
  const log = server.log();
  const logged = log.split('\n').filter((line) => /"POST \S+\/auth\/token HTTP\/1\.1" from \S+ - 200 /.test(line));
  assert.equal(answered.length, logged.length, 'answers sent = answers received');
  assert.ok(
    answered.some((o) => o.sentAt <= signalledAt && o.answeredAt >= signalledAt),
    'requests in progress at the signal were answered',
  );
  assert.match(log, /received SIGTERM; stopping/);
  assert.match(log, /closed the database connections/);
  assert.match(log, /server stopped/);
});

async function mariadb(...args) {
  const { stdout } = await run('bash', [path.join(repoRoot, 'scripts', 'mariadb.sh'), ...args], { cwd: repoRoot });
  return stdout;
}

async function waitForStatus(url, status, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  let last = null;
  while (Date.now() < deadline) {
    try {
      last = await get(url);
      if (last.status === status) return last;
    } catch (err) {
      last = { error: err.message };
    }
    await delay(200);
  }
  assert.fail(`no ${status} from ${url} within ${timeoutMs} ms; last: ${JSON.stringify(last)}`);
}

test('readiness turns 503 while MariaDB is stopped and 200 once it is back', async () => {
  const vars = Object.fromEntries(
    [...(await mariadb('start')).matchAll(/^export ([A-Z0-9_]+)='?([^'\n]*)'?$/gm)].map((m) => [m[1], m[2]]),
  );
  after(() => mariadb('stop', vars.MARIADB_TEST_DIR));
  const server = await startServer({
    name: 'ready',
    database: {
      type: 'mysql',
      host: vars.QUILLORA_TEST_MYSQL_HOST,
      port: Number(vars.QUILLORA_TEST_MYSQL_PORT),
      user: vars.QUILLORA_TEST_MYSQL_USER,
      password: vars.QUILLORA_TEST_MYSQL_PASSWORD,
      database: 'quillora_ready',
    },
  });
  after(() => server.stop());
  const ready = server.url('/health/ready');
  assert.deepEqual(await get(ready), { status: 200, body: 'ready' });

  await mariadb('halt', vars.MARIADB_TEST_DIR);
  // The probe asks the database at most once a second.
  assert.equal((await waitForStatus(ready, 503, 15_000)).body, 'not ready');

  await mariadb('resume', vars.MARIADB_TEST_DIR);
  await waitForStatus(ready, 200, 20_000);
  assert.equal((await get(server.url('/health'))).body, 'healthy');
});
