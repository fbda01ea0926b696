// Sign-in in a real browser: an authorization request of a client created in the server's own
// database leads to the password page, whose refusals show under the form and whose success
// goes on to the consent step.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { after, test } from 'node:test';

import { closeBrowser, launchBrowser, newSession } from './lib/browser.js';
import { startSqliteFileServer } from './lib/server.js';
import { testTool } from './lib/testtool.js';

const { database, server } = await startSqliteFileServer('sqlite-file', 'quillora-e2e-signin-');
const browser = await launchBrowser();
after(() => closeBrowser(browser));

const clientId = 'signin-e2e-client';
const redirectUri = 'http://127.0.0.1:9/callback';
await testTool(database, ['create-client', clientId, '--redirect-uri', redirectUri]);

function authorizeUrl() {
  const verifier = randomBytes(32).toString('base64url');
  const url = new URL(server.url('/auth/authorize'));
  url.search = new URLSearchParams({
    client_id: clientId,
    redirect_uri: redirectUri,
    response_type: 'code',
    code_challenge_method: 'S256',
    code_challenge: createHash('sha256').update(verifier).digest('base64url'),
    scope: 'openid email',
    state: randomBytes(8).toString('hex'),
    nonce: randomBytes(8).toString('hex'),
  }).toString();
  return url.href;
}

async function withPasswordPage(t, fn) {
  const session = await newSession(browser);
  t.after(() => session.close());
  await session.page.goto(authorizeUrl());
  assert.equal(new URL(session.page.url()).pathname, '/auth/pwd');
  await fn(session);
  assert.deepEqual(session.blocked, []);
  assert.deepEqual(session.pageErrors, []);
}

async function submit(page, email, password) {
  await page.fill('#email', email);
  await page.fill('#password', password);
  await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
}

test('the authorization request lands on the password page and signs in to consent', async (t) => {
  await withPasswordPage(t, async (session) => {
    const { page } = session;
    assert.match(await page.title(), /- Password authentication$/);
    // Whatever the consent step then does, the sign-in has sent the browser there.
    const consent = page.waitForRequest((req) => new URL(req.url()).pathname === '/auth/consent');
    // Answers the redirect URI inside the browser should the consent step go on to the client.
    await session.catchCallback(redirectUri);
    await page.fill('#email', server.admin.email);
    await page.fill('#password', server.admin.password);
    await page.click('button[type=submit]');
    const request = await consent;
    assert.equal(request.url(), server.url('/auth/consent'));
    const redirect = request.redirectedFrom();
    assert.ok(redirect, 'the consent step was reached by the sign-in redirect');
    assert.equal(redirect.method(), 'POST');
    assert.equal(new URL(redirect.url()).pathname, '/auth/pwd');
    await session.screenshot('signin-after-password');
  });
});

test('refusals are shown under the form', async (t) => {
  await withPasswordPage(t, async (session) => {
    const { page } = session;
    const cases = [
      ['', '', 'Email is required.'],
      [server.admin.email, '', 'Password is required.'],
      [server.admin.email, 'not-the-password', 'Authentication failed.'],
      ['nobody@quillora.test', server.admin.password, 'Authentication failed.'],
    ];
    for (const [email, password, message] of cases) {
      await submit(page, email, password);
      assert.equal(new URL(page.url()).pathname, '/auth/pwd');
      assert.equal((await page.locator('[role=alert]').innerText()).trim(), message);
      assert.equal(await page.inputValue('#email'), email);
    }
    await session.screenshot('signin-refused');
  });
});
