// The fences that keep end-to-end tests on this machine hold: the browser refuses and records
// requests to other hosts, and the relying party refuses them even when a server names one.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, test } from 'node:test';

import { closeBrowser, launchBrowser, newSession } from './lib/browser.js';
import { client, discover } from './lib/oidc.js';

const browser = await launchBrowser();
after(() => closeBrowser(browser));

test('the browser refuses and records requests to other hosts', async () => {
  const session = await newSession(browser);
  try {
    await session.page.setContent('<img src="https://example.com/pixel.png">', { waitUntil: 'load' });
    const outcome = await session.page.evaluate(() =>
      fetch('http://203.0.113.9/probe').then(
        () => 'reached',
        () => 'refused',
      ),
    );
    assert.equal(outcome, 'refused');
    assert.deepEqual(session.blocked, ['https://example.com/pixel.png', 'http://203.0.113.9/probe']);
  } finally {
    await session.close();
  }
});

test('a redirect URI stand-in catches query and form_post callbacks', async (t) => {
  const session = await newSession(browser);
  t.after(() => session.close());
  const redirectUri = 'http://127.0.0.1:9/callback';

  const byQuery = await session.catchCallback(redirectUri);
  await session.page.goto(`${redirectUri}?code=abc&state=xyz`);
  const url = await byQuery.received;
  assert.equal(url.searchParams.get('code'), 'abc');

  const byForm = await session.catchCallback(redirectUri);
  await session.page.setContent(
    `<form method="post" action="${redirectUri}"><input name="code" value="def"><input name="state" value="uvw"></form>`,
  );
  await session.page.evaluate(() => document.forms[0].submit());
  const request = await byForm.received;
  assert.equal(request.method, 'POST');
  const form = new URLSearchParams(await request.text());
  assert.deepEqual([form.get('code'), form.get('state')], ['def', 'uvw']);
  assert.deepEqual(session.blocked, []);
});

test('the relying party talks to loopback servers only', async (t) => {
  // A loopback issuer whose metadata sends the token request elsewhere.
  const issuer = http.createServer((req, res) => {
    const base = `http://127.0.0.1:${issuer.address().port}`;
    if (req.url !== '/.well-known/openid-configuration') return res.writeHead(404).end();
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ issuer: base, token_endpoint: 'https://example.com/token', jwks_uri: `${base}/certs` }));
  });
  await new Promise((resolve) => issuer.listen(0, '127.0.0.1', resolve));
  t.after(() => {
    issuer.closeAllConnections();
    issuer.close();
  });

  const config = await discover(`http://127.0.0.1:${issuer.address().port}`, { clientSecret: 'secret' });
  await assert.rejects(client.clientCredentialsGrant(config), (err) =>
    /host other than this machine/.test(`${err.message} ${err.cause?.message ?? ''}`),
  );
  await assert.rejects(discover('https://example.com'), /not a loopback server/);
});
