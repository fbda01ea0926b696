// A throwaway PostgreSQL for the suites: the one scripts/test.sh started (QUILLORA_TEST_PG_*),
// or one started by this process through scripts/postgres.sh and stopped at the end.
import { execFile, execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import path from 'node:path';
import { promisify } from 'node:util';

import { repoRoot, slug } from './paths.js';

const run = promisify(execFile);
const script = path.join(repoRoot, 'scripts', 'postgres.sh');

let instance = null; // Promise of { host, port, user, password, ownedDir }
let openDatabases = 0;

function fromEnv() {
  const { QUILLORA_TEST_PG_HOST: host, QUILLORA_TEST_PG_PORT: port } = process.env;
  if (!host) return null;
  return {
    host,
    port: Number(port || 5432),
    user: process.env.QUILLORA_TEST_PG_USER || 'postgres',
    password: process.env.QUILLORA_TEST_PG_PASSWORD || '',
    ownedDir: null,
  };
}

// scripts/postgres.sh start prints `export NAME=value` lines (values possibly single-quoted).
function parseExports(text) {
  const vars = {};
  for (const line of text.split('\n')) {
    const m = /^export ([A-Z0-9_]+)=(?:'([^']*)'|(\S*))$/.exec(line.trim());
    if (m) vars[m[1]] = m[2] ?? m[3];
  }
  return vars;
}

function stopOwned(dir) {
  try {
    execFileSync('bash', [script, 'stop', dir], { cwd: repoRoot, stdio: 'ignore' });
  } catch {
    // never started or already stopped
  }
}

async function startOwned() {
  const { stdout } = await run('bash', [script, 'start'], { cwd: repoRoot });
  const vars = parseExports(stdout);
  const dir = vars.POSTGRES_TEST_DIR;
  if (!dir || !vars.QUILLORA_TEST_PG_PORT) throw new Error(`unexpected output of ${script}: ${stdout}`);
  process.once('exit', () => stopOwned(dir));
  return {
    host: vars.QUILLORA_TEST_PG_HOST,
    port: Number(vars.QUILLORA_TEST_PG_PORT),
    user: vars.QUILLORA_TEST_PG_USER,
    password: vars.QUILLORA_TEST_PG_PASSWORD,
    ownedDir: dir,
  };
}

export function postgres() {
  instance ??= Promise.resolve(fromEnv()).then((found) => found ?? startOwned());
  return instance;
}

// Runs SQL through psql over TCP on the maintenance database (or `database`); the password
// travels in the environment, not on a command line that other processes can read.
export async function sql(statement, server, database = 'postgres') {
  const db = server ?? (await postgres());
  const { stdout } = await run(
    'psql',
    ['-h', db.host, '-p', String(db.port), '-U', db.user, '-d', database, '-X', '-q', '-A', '-t', '-v', 'ON_ERROR_STOP=1', '-c', statement],
    { env: { ...process.env, PGPASSWORD: db.password, PGSSLMODE: 'disable' } },
  );
  return stdout;
}

/**
 * A fresh database name on the shared PostgreSQL, for one suite. The server creates the
 * database itself on its first start; release() drops it and, when this process started
 * PostgreSQL and no database of it is left, stops that server.
 *
 * Returns { type: 'postgres', host, port, user, password, database, release() }, which
 * startServer({ database }) accepts.
 */
export async function createTestDatabase(suite = 'e2e') {
  const server = await postgres();
  const database = `e2e_${slug(suite).replace(/-/g, '_').slice(0, 40)}_${randomBytes(4).toString('hex')}`;
  openDatabases += 1;
  let released = false;
  return {
    type: 'postgres',
    host: server.host,
    port: server.port,
    user: server.user,
    password: server.password,
    database,
    async release() {
      if (released) return;
      released = true;
      openDatabases -= 1;
      try {
        await sql(`DROP DATABASE IF EXISTS "${database}" WITH (FORCE)`, server);
      } finally {
        if (server.ownedDir && openDatabases === 0) await stopPostgres();
      }
    },
  };
}

export async function stopPostgres() {
  if (!instance) return;
  const server = await instance;
  instance = null;
  if (!server.ownedDir) return;
  stopOwned(server.ownedDir);
}
