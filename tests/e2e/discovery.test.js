// A relying-party library configures itself from the server's discovery document.
import assert from 'node:assert/strict';
import { after, test } from 'node:test';

import { discover } from './lib/oidc.js';
import { startServer } from './lib/server.js';

const server = await startServer({ name: 'sqlite' });
after(() => server.stop());

test('openid-client discovers the server and every endpoint it names is the server itself', async () => {
  const config = await discover(server.baseUrl);
  const metadata = config.serverMetadata();
  assert.equal(metadata.issuer, server.baseUrl);
  const endpoints = Object.entries(metadata).filter(([key]) => key.endsWith('_endpoint') || key === 'jwks_uri');
  assert.ok(endpoints.length >= 3, JSON.stringify(metadata));
  for (const [key, value] of endpoints) {
    assert.ok(value.startsWith(`${server.baseUrl}/`), `${key}: ${value}`);
  }
});
