// Where a flow runs: one server on SQLite, one on MariaDB, one on PostgreSQL, or two server processes on one
// MariaDB database or on two nodes of a Galera cluster behind one public address, with every browser step and every call of the
// relying party sent to the two instances in turn.
import { mkdtempSync, rmSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

import { createGaleraDatabase } from './galera.js';
import { createTestDatabase } from './mariadb.js';
import { createTestDatabase as createPostgresDatabase } from './postgres.js';
import { loopbackFetch } from './oidc.js';
import { startServer, stopAll } from './server.js';
import { testTool } from './testtool.js';

/**
 * A running deployment, as every topology's start() resolves it:
 *   name, baseUrl   the public base URL, which is also the issuer
 *   servers         the server processes
 *   tool(args)      quillora-testtool against the deployment's database
 *   fetch           the fetch the relying party uses (lib/oidc.js discover({ fetch }))
 *   served          per server name, how many navigations, other browser requests and
 *                   relying-party calls it answered (kept only where there are two instances)
 *   stop()          stops every process, then removes the database
 */
class Deployment {
  constructor({ name, baseUrl, servers, database, cleanup }) {
    this.name = name;
    this.baseUrl = baseUrl;
    this.servers = servers;
    this.database = database;
    this.cleanup = cleanup;
    this.served = null;
    this.fetch = loopbackFetch;
  }

  tool(args) {
    return testTool(this.database, args);
  }

  async stop() {
    try {
      await stopAll(this.servers);
    } finally {
      await this.cleanup?.();
    }
  }
}

// A front for the instances: an HTTP proxy on the public base URL that hands each request to
// the instance whose turn it is. Browser navigations, the browser's other requests and the
// relying party's calls each keep their own turn, so that consecutive steps of one kind never
// meet the same instance twice in a row. The browser addresses only the public URL (its
// cookies belong to that host), the relying party's calls are sent to the instances directly
// by its fetch, and the requests and answers pass unchanged.
class Front {
  constructor() {
    this.servers = [];
    this.turns = { navigation: 0, subresource: 0, rp: 0 };
    this.served = {};
    this.proxy = http.createServer((req, res) => this.forward(req, res));
  }

  async listen() {
    await new Promise((resolve, reject) => {
      this.proxy.once('error', reject);
      this.proxy.listen(0, '127.0.0.1', resolve);
    });
    return `http://127.0.0.1:${this.proxy.address().port}`;
  }

  add(server) {
    this.servers.push(server);
    this.served[server.name] = { navigation: 0, subresource: 0, rp: 0 };
  }

  next(kind) {
    const server = this.servers[this.turns[kind]++ % this.servers.length];
    this.served[server.name][kind] += 1;
    return server;
  }

  forward(req, res) {
    const kind = req.headers['sec-fetch-mode'] === 'navigate' ? 'navigation' : 'subresource';
    const server = this.next(kind);
    const upstream = http.request(
      { host: '127.0.0.1', port: server.port, method: req.method, path: req.url, headers: req.headers },
      (answer) => {
        res.writeHead(answer.statusCode, answer.statusMessage, answer.rawHeaders);
        answer.pipe(res);
      },
    );
    upstream.on('error', (err) => {
      res.writeHead(502, { 'content-type': 'text/plain' });
      res.end(`front: ${server.name} did not answer: ${err.message}`);
    });
    req.pipe(upstream);
  }

  close() {
    this.proxy.closeAllConnections();
    return new Promise((resolve) => this.proxy.close(() => resolve()));
  }
}

class AlternatingDeployment extends Deployment {
  constructor({ front, ...options }) {
    super(options);
    this.front = front;
    this.served = front.served;
    const publicOrigin = new URL(this.baseUrl).origin;
    this.fetch = (url, init) => {
      const u = new URL(url);
      if (u.origin === publicOrigin) u.port = String(front.next('rp').port);
      return loopbackFetch(u.href, init);
    };
  }
}

export function sqliteTopology() {
  return {
    name: 'sqlite',
    async start() {
      // A file, so that the test tool and the server see the same database.
      const dir = mkdtempSync(path.join(os.tmpdir(), 'quillora-e2e-flows-'));
      const database = { type: 'sqlite', file: path.join(dir, 'quillora.db') };
      const cleanup = () => rmSync(dir, { recursive: true, force: true });
      let server;
      try {
        server = await startServer({ name: 'sqlite', database });
      } catch (err) {
        cleanup();
        throw err;
      }
      return new Deployment({ name: 'sqlite', baseUrl: server.baseUrl, servers: [server], database, cleanup });
    },
  };
}

export function mariadbTopology() {
  return {
    name: 'mariadb',
    async start() {
      const database = await createTestDatabase('flows');
      let server;
      try {
        server = await startServer({ name: 'mariadb', database });
      } catch (err) {
        await database.release();
        throw err;
      }
      return new Deployment({
        name: 'mariadb',
        baseUrl: server.baseUrl,
        servers: [server],
        database,
        cleanup: () => database.release(),
      });
    },
  };
}

export function postgresTopology() {
  return {
    name: 'postgres',
    async start() {
      const database = await createPostgresDatabase('flows');
      let server;
      try {
        server = await startServer({ name: 'postgres', database });
      } catch (err) {
        await database.release();
        throw err;
      }
      return new Deployment({
        name: 'postgres',
        baseUrl: server.baseUrl,
        servers: [server],
        database,
        cleanup: () => database.release(),
      });
    },
  };
}

// Two instances behind a Front, the first started on `databases[0]`, the second on
// `databases[1]` (the same database, or the same database through another node of a cluster).
// Both are configured with the front's address as their base URL, so every redirect and link
// leads back through the front. Issuer, session and cookie keys and signing keys come from the
// settings row the first instance seeds: the two share them through the database alone.
async function startAlternating({ name, databases, release }) {
  const front = new Front();
  const baseUrl = await front.listen();
  const cleanup = async () => {
    await front.close();
    await release();
  };
  try {
    // One after the other: the first migrates and seeds the database, which on a cluster under
    // load (two key pairs generated, every commit certified by the other nodes) can take longer
    // than a plain start.
    for (const [i, database] of databases.entries()) {
      front.add(
        await startServer({
          name: `node-${i + 1}`,
          database,
          env: { QUILLORA_BASEURL: baseUrl },
          startTimeoutMs: 90_000,
        }),
      );
    }
  } catch (err) {
    await stopAll(front.servers);
    await cleanup();
    throw err;
  }
  return new AlternatingDeployment({ name, baseUrl, servers: front.servers, database: databases[0], front, cleanup });
}

export function twoInstancesTopology() {
  return {
    name: 'two-instances',
    async start() {
      const database = await createTestDatabase('flows-two');
      return startAlternating({ name: 'two-instances', databases: [database, database], release: () => database.release() });
    },
  };
}

// Two instances each on its own node of a three-node Galera cluster (nodes 1 and 2), behind
// the same front: every step finds what the previous one wrote through the other node.
export function galeraTopology() {
  return {
    name: 'galera',
    async start() {
      const database = await createGaleraDatabase('flows-galera');
      return startAlternating({
        name: 'galera',
        databases: database.nodes.slice(0, 2),
        release: () => database.release(),
      });
    },
  };
}
