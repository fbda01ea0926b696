// Two server processes share one MariaDB database: the first migrates and seeds it, the second
// starts on what the first wrote.
import assert from 'node:assert/strict';
import { after, test } from 'node:test';

import { createTestDatabase } from './lib/mariadb.js';
import { startServers, stopAll } from './lib/server.js';

const database = await createTestDatabase('two-instances');
let servers = [];
after(async () => {
  await stopAll(servers);
  await database.release();
});
servers = await startServers(2, { name: 'mariadb', database });

test('both instances on one MariaDB database answer as healthy', async () => {
  for (const server of servers) {
    const res = await server.fetch('/health');
    assert.equal(res.status, 200, server.name);
    assert.equal(await res.text(), 'healthy', server.name);
  }
});
