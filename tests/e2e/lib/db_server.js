// A throwaway database server shared by the suites of one process: the one scripts/test.sh
// started (its QUILLORA_TEST_<prefix>_* variables), or one started here through its script
// (scripts/mariadb.sh, scripts/postgres.sh) and stopped when its last database is released or
// the process exits.
import { execFile, execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import path from 'node:path';
import { promisify } from 'node:util';

import { repoRoot, slug } from './paths.js';

export const run = promisify(execFile);

// `start` prints `export NAME=value` lines (values possibly single-quoted).
function parseExports(text) {
  const vars = {};
  for (const line of text.split('\n')) {
    const m = /^export ([A-Z0-9_]+)=(?:'([^']*)'|(\S*))$/.exec(line.trim());
    if (m) vars[m[1]] = m[2] ?? m[3];
  }
  return vars;
}

/**
 * kind: { script ('mariadb.sh'), prefix ('MYSQL'), dirVar ('MARIADB_TEST_DIR'), type ('mysql'),
 * defaultPort, defaultUser, sql(statement, server), dropSql(database) }.
 * Returns { server(), createTestDatabase(suite), stop() }.
 */
export function throwawayServer(kind) {
  const script = path.join(repoRoot, 'scripts', kind.script);
  const variable = (name) => `QUILLORA_TEST_${kind.prefix}_${name}`;
  let instance = null; // Promise of { host, port, user, password, ownedDir }
  let openDatabases = 0;

  const fromEnv = () => {
    const host = process.env[variable('HOST')];
    if (!host) return null;
    return {
      host,
      port: Number(process.env[variable('PORT')] || kind.defaultPort),
      user: process.env[variable('USER')] || kind.defaultUser,
      password: process.env[variable('PASSWORD')] || '',
      ownedDir: null,
    };
  };
  const stopOwned = (dir) => {
    try {
      execFileSync('bash', [script, 'stop', dir], { cwd: repoRoot, stdio: 'ignore' });
    } catch {
      // never started or already stopped
    }
  };
  const startOwned = async () => {
    const { stdout } = await run('bash', [script, 'start'], { cwd: repoRoot });
    const vars = parseExports(stdout);
    const dir = vars[kind.dirVar];
    if (!dir || !vars[variable('PORT')]) throw new Error(`unexpected output of ${script}: ${stdout}`);
    process.once('exit', () => stopOwned(dir));
    return {
      host: vars[variable('HOST')],
      port: Number(vars[variable('PORT')]),
      user: vars[variable('USER')],
      password: vars[variable('PASSWORD')],
      ownedDir: dir,
    };
  };

  const server = () => {
    instance ??= Promise.resolve(fromEnv()).then((found) => found ?? startOwned());
    return instance;
  };
  const stop = async () => {
    if (!instance) return;
    const found = await instance;
    instance = null;
    if (found.ownedDir) stopOwned(found.ownedDir);
  };

  /**
   * A fresh database name on the shared server, for one suite. The Quillora server creates the
   * database itself on its first start; release() drops it and, when this process started the
   * database server and no database of it is left, stops that server.
   *
   * Returns { type, host, port, user, password, database, release() }, which
   * startServer({ database }) accepts.
   */
  const createTestDatabase = async (suite = 'e2e') => {
    const found = await server();
    const database = `e2e_${slug(suite).replace(/-/g, '_').slice(0, 40)}_${randomBytes(4).toString('hex')}`;
    openDatabases += 1;
    let released = false;
    return {
      type: kind.type,
      host: found.host,
      port: found.port,
      user: found.user,
      password: found.password,
      database,
      async release() {
        if (released) return;
        released = true;
        openDatabases -= 1;
        try {
          await kind.sql(kind.dropSql(database), found);
        } finally {
          if (found.ownedDir && openDatabases === 0) await stop();
        }
      },
    };
  };

  return { server, createTestDatabase, stop };
}
