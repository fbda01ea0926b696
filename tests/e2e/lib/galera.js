// A throwaway three-node MariaDB Galera cluster on loopback for the suites of this process,
// started through scripts/galera.sh on first use and stopped by its nodes' PIDs at the end.
import { execFile } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { readFileSync, rmSync } from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';

import { sql } from './mariadb.js';
import { repoRoot, slug } from './paths.js';

const run = promisify(execFile);
const script = path.join(repoRoot, 'scripts', 'galera.sh');
const kNodes = [1, 2, 3];

let cluster = null; // Promise of { dir, host, ports, user, password }

function parseExports(text) {
  const vars = {};
  for (const line of text.split('\n')) {
    const m = /^export ([A-Z0-9_]+)=(?:'([^']*)'|(\S*))$/.exec(line.trim());
    if (m) vars[m[1]] = m[2] ?? m[3];
  }
  return vars;
}

function nodePid(dir, n) {
  for (const file of ['pid', 'launcher-pid']) {
    try {
      const pid = Number(readFileSync(path.join(dir, `node${n}`, file), 'utf8').trim());
      if (pid) return pid;
    } catch {
      // not written (yet) or removed by a stop
    }
  }
  return 0;
}

// Synchronous, so that it also runs from the process's exit handler: the data is thrown away.
function killCluster(dir) {
  for (const n of kNodes) {
    const pid = nodePid(dir, n);
    try {
      if (pid) process.kill(pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
  rmSync(dir, { recursive: true, force: true });
}

async function startCluster() {
  const { stdout } = await run('bash', [script, 'start'], { cwd: repoRoot, maxBuffer: 1 << 20 });
  const vars = parseExports(stdout);
  const dir = vars.GALERA_TEST_DIR;
  const ports = (vars.QUILLORA_TEST_GALERA_PORTS ?? '').split(/\s+/).filter(Boolean).map(Number);
  if (!dir || ports.length !== kNodes.length) throw new Error(`unexpected output of ${script}: ${stdout}`);
  process.once('exit', () => killCluster(dir));
  return {
    dir,
    host: vars.QUILLORA_TEST_GALERA_HOST,
    ports,
    user: vars.QUILLORA_TEST_GALERA_USER,
    password: vars.QUILLORA_TEST_GALERA_PASSWORD,
  };
}

export function galeraCluster() {
  cluster ??= startCluster();
  return cluster;
}

/**
 * A fresh database name on the process's cluster, for one suite. Returns
 *   nodes         one database object per node (same name, the node's port), each as
 *                 startServer({ database }) and testTool() take it
 *   sql(s, n)     runs a statement through node n (1-3)
 *   killNode(n)   SIGKILL node n; startNode(n) starts it again and resolves once it is synced
 *   release()     drops the database
 */
export async function createGaleraDatabase(suite = 'galera') {
  const c = await galeraCluster();
  const database = `e2e_${slug(suite).replace(/-/g, '_').slice(0, 40)}_${randomBytes(4).toString('hex')}`;
  const nodes = c.ports.map((port) => ({
    type: 'mysql',
    host: c.host,
    port,
    user: c.user,
    password: c.password,
    database,
  }));
  return {
    name: database,
    nodes,
    sql: (statement, n = 1) => sql(statement, nodes[n - 1]),
    killNode: (n) => run('bash', [script, 'kill-node', c.dir, String(n)], { cwd: repoRoot }),
    startNode: (n) => run('bash', [script, 'start-node', c.dir, String(n)], { cwd: repoRoot }),
    async release() {
      await sql(`DROP DATABASE IF EXISTS \`${database}\``, nodes[0]);
    },
  };
}

// Stops the cluster now rather than at the process's exit.
export async function stopGalera() {
  if (!cluster) return;
  const c = await cluster;
  cluster = null;
  killCluster(c.dir);
}
