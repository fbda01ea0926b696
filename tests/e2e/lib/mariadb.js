// A throwaway MariaDB for the suites: the one scripts/test.sh started (QUILLORA_TEST_MYSQL_*),
// or one started by this process through scripts/mariadb.sh and stopped by its PID at the end.
import { execFile, execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { readFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';

import { repoRoot, slug } from './paths.js';

const run = promisify(execFile);
const script = path.join(repoRoot, 'scripts', 'mariadb.sh');

let instance = null; // Promise of { host, port, user, password, ownedDir }
let openDatabases = 0;

function fromEnv() {
  const { QUILLORA_TEST_MYSQL_HOST: host, QUILLORA_TEST_MYSQL_PORT: port } = process.env;
  if (!host) return null;
  return {
    host,
    port: Number(port || 3306),
    user: process.env.QUILLORA_TEST_MYSQL_USER || 'root',
    password: process.env.QUILLORA_TEST_MYSQL_PASSWORD || '',
    ownedDir: null,
  };
}

// scripts/mariadb.sh start prints `export NAME=value` lines (values possibly single-quoted).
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
    const pid = Number(readFileSync(path.join(dir, 'pid'), 'utf8').trim());
    if (pid) process.kill(pid, 'SIGKILL');
  } catch {
    // never started or already stopped
  }
  rmSync(dir, { recursive: true, force: true });
}

async function startOwned() {
  const { stdout } = await run('bash', [script, 'start'], { cwd: repoRoot });
  const vars = parseExports(stdout);
  const dir = vars.MARIADB_TEST_DIR;
  if (!dir || !vars.QUILLORA_TEST_MYSQL_PORT) throw new Error(`unexpected output of ${script}: ${stdout}`);
  process.once('exit', () => stopOwned(dir));
  return {
    host: vars.QUILLORA_TEST_MYSQL_HOST,
    port: Number(vars.QUILLORA_TEST_MYSQL_PORT),
    user: vars.QUILLORA_TEST_MYSQL_USER,
    password: vars.QUILLORA_TEST_MYSQL_PASSWORD,
    ownedDir: dir,
  };
}

export function mariaDb() {
  instance ??= Promise.resolve(fromEnv()).then((found) => found ?? startOwned());
  return instance;
}

// Runs SQL through the mariadb client over TCP; the password travels in the environment,
// not on a command line that other processes can read.
export async function sql(statement, server) {
  const db = server ?? (await mariaDb());
  const { stdout } = await run(
    'mariadb',
    ['--protocol=TCP', '-h', db.host, '-P', String(db.port), '-u', db.user, '--batch', '--skip-column-names', '-e', statement],
    { env: { ...process.env, MYSQL_PWD: db.password } },
  );
  return stdout;
}

/**
 * A fresh database name on the shared MariaDB, for one suite. The server creates the database
 * itself on its first start; release() drops it and, when this process started MariaDB and no
 * database of it is left, stops that MariaDB by its PID.
 *
 * Returns { type: 'mysql', host, port, user, password, database, release() }, which
 * startServer({ database }) accepts.
 */
export async function createTestDatabase(suite = 'e2e') {
  const server = await mariaDb();
  const database = `e2e_${slug(suite).replace(/-/g, '_').slice(0, 40)}_${randomBytes(4).toString('hex')}`;
  openDatabases += 1;
  let released = false;
  return {
    type: 'mysql',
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
        await sql(`DROP DATABASE IF EXISTS \`${database}\``, server);
      } finally {
        if (server.ownedDir && openDatabases === 0) await stopMariaDb();
      }
    },
  };
}

export async function stopMariaDb() {
  if (!instance) return;
  const server = await instance;
  instance = null;
  if (!server.ownedDir) return;
  execFileSync('bash', [script, 'stop', server.ownedDir], { cwd: repoRoot, stdio: 'ignore' });
}
