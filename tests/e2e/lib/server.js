// Starts the real server binary on a loopback port, waits until it is healthy, stops it by PID.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import {
  closeSync,
  existsSync,
  mkdtempSync,
  openSync,
  readdirSync,
  readFileSync,
  readlinkSync,
  rmSync,
  statSync,
  writeSync,
} from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after } from 'node:test';
import { setTimeout as delay } from 'node:timers/promises';

import { artifactsDir, ensureArtifactsDir, isLoopbackHost, repoRoot, slug } from './paths.js';

// A server on a fresh database seeds it before it listens: two RSA-4096 key pairs, a few seconds
// alone but half a minute on a machine loaded with other suites. A server that exits is noticed at
// once, so the bound only limits the wait for one that hangs.
const kStartTimeoutMs = 120_000;
const kStopTimeoutMs = 5_000;
const kHealthPollMs = 50;
const kPortAttempts = 3;

const running = new Set();
let serversStarted = 0;

// Last resort when a suite dies before its after() hook: no server outlives the test process.
process.on('exit', () => {
  for (const server of running) {
    try {
      process.kill(server.pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
});

// The binary named by QUILLORA_BINARY, else the most recently built one under build/.
export function findBinary() {
  const fromEnv = process.env.QUILLORA_BINARY;
  if (fromEnv) {
    const resolved = path.resolve(repoRoot, fromEnv);
    if (!existsSync(resolved)) throw new Error(`QUILLORA_BINARY names a missing file: ${resolved}`);
    return resolved;
  }
  const built = ['debug', 'ci', 'release', 'asan']
    .map((preset) => path.join(repoRoot, 'build', preset, 'src', 'quillora'))
    .filter((file) => existsSync(file))
    .sort((a, b) => statSync(b).mtimeMs - statSync(a).mtimeMs);
  if (!built.length) {
    throw new Error('no server binary: build one with scripts/build.sh or set QUILLORA_BINARY');
  }
  return built[0];
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.unref();
    probe.on('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

function portIsFree(port) {
  return new Promise((resolve) => {
    const probe = net.createServer();
    probe.unref();
    probe.once('error', () => resolve(false));
    probe.listen(port, '127.0.0.1', () => probe.close(() => resolve(true)));
  });
}

// Environment variables that select the database. `database` is omitted or
// { type: 'sqlite', file? } (in-memory unless a file is given), or the object that
// mariadb.js or postgres.js hands out: { type: 'mysql' or 'postgres', host, port, user,
// password, database }.
export function databaseEnv(database = { type: 'sqlite' }) {
  if (database.type === 'sqlite') {
    return database.file ? { QUILLORA_DB_TYPE: 'sqlite', QUILLORA_DB_DSN: database.file } : {};
  }
  if (database.type === 'mysql') {
    return {
      QUILLORA_DB_TYPE: 'mysql',
      QUILLORA_DB_HOST: database.host,
      QUILLORA_DB_PORT: String(database.port),
      QUILLORA_DB_DBNAME: database.database,
      QUILLORA_DB_USERNAME: database.user,
      QUILLORA_DB_PASSWORD: database.password,
    };
  }
  if (database.type === 'postgres') {
    return {
      QUILLORA_DB_TYPE: 'postgres',
      QUILLORA_DB_HOST: database.host,
      QUILLORA_DB_PORT: String(database.port),
      QUILLORA_DB_DBNAME: database.database,
      QUILLORA_DB_USERNAME: database.user,
      QUILLORA_DB_PASSWORD: database.password,
      QUILLORA_DB_SSLMODE: 'disable',
    };
  }
  throw new Error(`unknown database type: ${database.type}`);
}

// The suite's name (its file name without .test.js) prefixes every log file it writes.
function suiteName() {
  const entry = process.argv[1] ? path.basename(process.argv[1]) : 'e2e';
  return entry.replace(/\.test\.[cm]?js$/, '').replace(/\.[cm]?js$/, '');
}

function inheritedEnv() {
  // Only the settings a test gives reach the server: nothing QUILLORA_* leaks in from the
  // shell that runs the tests (its QUILLORA_TEST_MYSQL_* variables included).
  const env = {};
  for (const [key, value] of Object.entries(process.env)) {
    if (!key.startsWith('QUILLORA_')) env[key] = value;
  }
  return env;
}

function redacted(env) {
  return Object.entries(env)
    .filter(([key]) => key.startsWith('QUILLORA_'))
    .map(([key, value]) => `${key}=${/PASSWORD/.test(key) ? '<redacted>' : value}`)
    .join('\n');
}

export class QuilloraServer {
  constructor({ name, binary, port, env, admin, logFile, child }) {
    this.name = name;
    this.binary = binary;
    this.port = port;
    this.baseUrl = `http://127.0.0.1:${port}`;
    this.env = env;
    this.admin = admin;
    this.logFile = logFile;
    this.pid = child.pid;
    this.exitCode = null;
    this.signal = null;
    this.exited = new Promise((resolve) => {
      child.once('exit', (code, signal) => {
        this.exitCode = code;
        this.signal = signal;
        running.delete(this);
        resolve();
      });
    });
  }

  get running() {
    return this.exitCode === null && this.signal === null;
  }

  url(pathAndQuery = '/') {
    return new URL(pathAndQuery, this.baseUrl).toString();
  }

  // fetch() against this server; redirects are not followed unless asked for, so tests see
  // the server's own answer.
  fetch(pathAndQuery = '/', init = {}) {
    return fetch(this.url(pathAndQuery), { redirect: 'manual', ...init });
  }

  log() {
    return existsSync(this.logFile) ? readFileSync(this.logFile, 'utf8') : '';
  }

  logTail(lines = 40) {
    return this.log().split('\n').slice(-lines).join('\n');
  }

  // SIGTERM, then SIGKILL when the process has not gone after a bound.
  async stop({ timeoutMs = kStopTimeoutMs } = {}) {
    if (!this.running) return;
    try {
      process.kill(this.pid, 'SIGTERM');
    } catch {
      return;
    }
    const gone = await Promise.race([this.exited.then(() => true), delay(timeoutMs, false, { ref: false })]);
    if (!gone) {
      try {
        process.kill(this.pid, 'SIGKILL');
      } catch {
        // exited between the two signals
      }
      await this.exited;
    }
  }
}

// Whether process `pid` holds the socket listening on `port` (Linux /proc). A port chosen as free
// may be taken by another test's server before this one binds it: that server then answers the
// health check while this one fails to bind, and the test would talk to a stranger.
function listensOn(pid, port) {
  const inodes = new Set();
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text;
    try {
      text = readFileSync(table, 'utf8');
    } catch {
      continue;
    }
    for (const line of text.split('\n').slice(1)) {
      const fields = line.trim().split(/\s+/);
      // local_address is HEXIP:HEXPORT, st 0A is LISTEN, the tenth field the socket's inode.
      if (fields.length > 9 && fields[3] === '0A' && parseInt(fields[1].split(':')[1], 16) === port) {
        inodes.add(fields[9]);
      }
    }
  }
  if (!existsSync('/proc/net/tcp')) return true; // no /proc: nothing to check against
  let fds;
  try {
    fds = readdirSync(`/proc/${pid}/fd`);
  } catch {
    return false;
  }
  return fds.some((fd) => {
    try {
      const inode = /^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${fd}`))?.[1];
      return inode !== undefined && inodes.has(inode);
    } catch {
      return false; // closed meanwhile
    }
  });
}

async function waitHealthy(server, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  let lastProblem = 'no answer';
  while (Date.now() < deadline) {
    if (!server.running) return { ok: false, problem: `exited (${server.signal ?? server.exitCode})` };
    try {
      const res = await fetch(server.url('/health'), { signal: AbortSignal.timeout(2_000) });
      const body = await res.text();
      if (res.status === 200 && body === 'healthy') {
        if (listensOn(server.pid, server.port)) return { ok: true };
        lastProblem = `another process answers on port ${server.port}`;
      } else {
        lastProblem = `GET /health answered ${res.status} ${JSON.stringify(body.slice(0, 80))}`;
      }
    } catch (err) {
      lastProblem = err.cause?.code ?? err.message;
    }
    await Promise.race([server.exited, delay(kHealthPollMs)]);
  }
  return { ok: false, problem: `not healthy after ${timeoutMs} ms: ${lastProblem}` };
}

function launch({ name, binary, args = [], port, env, admin }) {
  ensureArtifactsDir();
  const logFile = path.join(artifactsDir, `${slug(name)}.log`);
  const fd = openSync(logFile, 'w');
  writeSync(fd, `# ${[binary, ...args].join(' ')}\n${redacted(env)}\n# ---\n`);
  let child;
  try {
    child = spawn(binary, args, { cwd: artifactsDir, env, stdio: ['ignore', fd, fd] });
  } finally {
    closeSync(fd);
  }
  if (child.pid === undefined) throw new Error(`unable to start ${binary}`);
  const server = new QuilloraServer({ name, binary, port, env, admin, logFile, child });
  running.add(server);
  return server;
}

/**
 * Starts one server and resolves once GET /health answers "healthy".
 *
 * options:
 *   name           log file name part (default: a counter); logs go to artifacts/<suite>-<name>.log
 *   database       { type: 'sqlite', file? } (default: in-memory SQLite) or a database from
 *                  mariadb.js; pass the same one to two servers to share it
 *   admin          { email, password } seeded on an empty database (default: a random password)
 *   env            further QUILLORA_* variables, applied last; a value of null removes one
 *   port           a fixed port (default: a free one)
 *   startTimeoutMs bound on the wait for health
 *   binary         the executable (default: findBinary())
 *
 * The caller stops it with `await server.stop()` (usually in an after() hook).
 */
export async function startServer(options = {}) {
  const binary = options.binary ?? findBinary();
  serversStarted += 1;
  const name = `${suiteName()}-${options.name ?? serversStarted}`;
  const admin = {
    email: options.admin?.email ?? 'admin@quillora.test',
    password: options.admin?.password ?? `Adm1n-${randomBytes(12).toString('base64url')}`,
  };
  const attempts = options.port ? 1 : kPortAttempts;
  for (let attempt = 1; ; attempt++) {
    const port = options.port ?? (await freePort());
    // Variables that name a second port (options.portEnv: name → port => value), chosen afresh
    // with each attempt.
    const ports = {};
    for (const key of Object.keys(options.portEnv ?? {})) ports[key] = await freePort();
    const env = {
      ...inheritedEnv(),
      QUILLORA_HOST: '127.0.0.1',
      QUILLORA_PORT: String(port),
      QUILLORA_BASEURL: `http://127.0.0.1:${port}`,
      QUILLORA_ADMIN_EMAIL: admin.email,
      QUILLORA_ADMIN_PASSWORD: admin.password,
      ...databaseEnv(options.database),
    };
    for (const [key, value] of Object.entries(options.env ?? {})) {
      if (value === null || value === undefined) delete env[key];
      else env[key] = String(value);
    }
    for (const [key, format] of Object.entries(options.portEnv ?? {})) env[key] = String(format(ports[key]));
    const server = launch({ name, binary, port, env, admin });
    server.ports = ports;
    const health = await waitHealthy(server, options.startTimeoutMs ?? kStartTimeoutMs);
    if (health.ok) return server;
    await server.stop();
    // Another process may have taken a free port between the probe and the bind.
    const taken = async () => {
      for (const p of [port, ...Object.values(ports)]) if (!(await portIsFree(p))) return true;
      return false;
    };
    if (attempt < attempts && (await taken())) continue;
    throw new Error(
      `server ${name} did not become healthy on port ${port}: ${health.problem}\n` +
        `log ${server.logFile}:\n${server.logTail()}`,
    );
  }
}

// A server on a SQLite file of its own, so that the test tool and the server see the same
// database; the server is stopped and the file's folder removed after the test file.
export async function startSqliteFileServer(name, dirPrefix) {
  const dbDir = mkdtempSync(path.join(os.tmpdir(), dirPrefix));
  after(() => rmSync(dbDir, { recursive: true, force: true }));
  const database = { type: 'sqlite', file: path.join(dbDir, 'quillora.db') };
  const server = await startServer({ name, database });
  after(() => server.stop());
  return { database, server };
}

/**
 * Runs `command` (a script that ends by exec'ing the server, such as scripts/run.sh) with
 * exactly the QUILLORA_* variables of `env` and resolves once the server on `port` is healthy.
 * What the script prints lands in the server's log file ahead of the server's own lines; `admin`
 * is only handed back on the server object. No second port is tried: the caller chose this one,
 * and the error says (portTaken) when another process holds it.
 */
export async function startCommand({ name, command, args = [], port, env = {}, admin, startTimeoutMs }) {
  serversStarted += 1;
  const fullName = `${suiteName()}-${name ?? serversStarted}`;
  const server = launch({ name: fullName, binary: command, args, port, env: { ...inheritedEnv(), ...env }, admin });
  const health = await waitHealthy(server, startTimeoutMs ?? kStartTimeoutMs);
  if (health.ok) return server;
  await server.stop();
  const err = new Error(
    `${command} ${fullName} did not become healthy on port ${port}: ${health.problem}\n` +
      `log ${server.logFile}:\n${server.logTail()}`,
  );
  // The caller may choose another port and try again.
  err.portTaken = !(await portIsFree(port));
  throw err;
}

// Starts servers one after another (the first one migrates and seeds a shared database).
export async function startServers(count, options = {}) {
  const servers = [];
  try {
    for (let i = 1; i <= count; i++) {
      servers.push(await startServer({ ...options, name: `${options.name ?? 'node'}-${i}` }));
    }
  } catch (err) {
    await stopAll(servers);
    throw err;
  }
  return servers;
}

// Starts independent servers at the same time (each seeding its own database); if one fails,
// the others are stopped before the error is passed on.
export async function startInParallel(optionsList) {
  const results = await Promise.allSettled(optionsList.map((options) => startServer(options)));
  const failed = results.find((r) => r.status === 'rejected');
  if (failed) {
    await stopAll(results.filter((r) => r.status === 'fulfilled').map((r) => r.value));
    throw failed.reason;
  }
  return results.map((r) => r.value);
}

export async function stopAll(servers = [...running]) {
  await Promise.all(servers.map((server) => server?.stop()));
}

export { isLoopbackHost };
