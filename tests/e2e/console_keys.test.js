// The console's signing-key page in a real browser: it lists the keys with their public forms,
// a rotation moves every key on (the new current key signs at once, /certs publishes all three,
// tokens signed before it verify at a relying party but no longer at the server) and revoking
// the previous key takes it out of /certs.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';

import { closeBrowser, launchBrowser, newSession } from './lib/browser.js';
import { startCallbackServer } from './lib/callback.js';
import { authorizationRequest, decodeJwt, discover, loopbackFetch, redeemCode, verifyJwt } from './lib/oidc.js';
import { startServer } from './lib/server.js';
import { testTool } from './lib/testtool.js';

const dir = mkdtempSync(path.join(tmpdir(), 'quillora-keys-'));
after(() => rmSync(dir, { recursive: true, force: true }));
const database = { type: 'sqlite', file: path.join(dir, 'quillora.db') };
const server = await startServer({ name: 'console-keys', database });
after(() => server.stop());
const browser = await launchBrowser();
after(() => closeBrowser(browser));
const callbacks = await startCallbackServer();
after(() => callbacks.close());

const pathOf = (url) => new URL(url).pathname;
const secret = randomBytes(30).toString('hex');
const redirectUri = callbacks.url('/keys-app');
await testTool(database, ['create-client', 'keys-app', '--secret', secret, '--redirect-uri', redirectUri]);

async function publishedKids() {
  const res = await loopbackFetch(server.url('/certs'));
  assert.equal(res.status, 200);
  return (await res.json()).keys.map((k) => k.kid).sort();
}

// The key identifier of each state as the page lists them, in the page's order.
async function listedKeys(page) {
  await page.goto(server.url('/admin/settings/keys'));
  // After a rotation the console's sign-in no longer verifies: the browser goes through the
  // authorization again, over several navigations (a form post among them) when the user session
  // still holds, so wait for where it ends.
  await page.waitForURL((url) => ['/auth/pwd', '/admin/settings/keys'].includes(url.pathname), {
    timeout: 15_000,
  });
  if (pathOf(page.url()) === '/auth/pwd') {
    await page.fill('#email', server.admin.email);
    await page.fill('#password', server.admin.password);
    await page.click('button[type=submit]');
    await page.waitForURL((url) => url.pathname === '/admin/settings/keys', { timeout: 15_000 });
  }
  return page.locator('tr[data-key-state]').evaluateAll((rows) =>
    rows.map((r) => [r.getAttribute('data-key-state'), r.getAttribute('data-key-identifier')]),
  );
}

async function confirm(page) {
  await page.waitForSelector('#confirmDialog[open]');
  await page.click('#confirmDialog [data-modal-first]');
}

test('the keys page lists, rotates and revokes the signing keys', async (t) => {
  const session = await newSession(browser);
  t.after(() => session.close());
  const { page } = session;
  await page.goto(server.url('/admin'));
  await page.fill('#email', server.admin.email);
  await page.fill('#password', server.admin.password);
  await page.click('button[type=submit]');
  await page.waitForURL((url) => url.pathname === '/admin/clients', { timeout: 15_000 });

  // A fresh installation: the next and the current key, both published.
  const before = await listedKeys(page);
  assert.deepEqual(before.map(([state]) => state), ['next', 'current']);
  const [[, nextKid], [, currentKid]] = before;
  assert.deepEqual(await publishedKids(), [currentKid, nextKid].sort());
  assert.match(await page.locator('[data-rotation-warning]').innerText(), /refresh tokens/);

  // The public key in its three forms.
  const row = page.locator(`tr[data-key-identifier="${currentKid}"]`);
  for (const [link, pattern] of [
    ['PEM', /^-----BEGIN RSA PUBLIC KEY-----/],
    ['Base64 DER', /^MIICIjANBgkqhkiG9w0BAQEFAAOCAg8AMIICCgKCAgEA/],
    ['JWK', new RegExp(`"kid": ?"${currentKid}"`)],
  ]) {
    await row.locator('a', { hasText: new RegExp(`^${link}$`) }).click();
    await page.waitForSelector('#keyDialog[open]');
    assert.match(await page.locator('#keyDialog [data-public-key]').innerText(), pattern, link);
    await page.click('#keyDialog [data-modal-first]');
  }
  assert.equal(await page.locator('a', { hasText: 'Revoke' }).count(), 0);

  // Tokens signed by the current key, checked by openid-client against /certs.
  async function codeFlow() {
    const rp = await discover(server.baseUrl, { clientId: 'keys-app', clientSecret: secret });
    const request = await authorizationRequest(rp, { redirectUri, scope: 'openid email' });
    const callback = callbacks.expect(redirectUri);
    await page.goto(request.url.href);
    const tokens = await redeemCode(rp, await callback, request);
    return { rp, tokens };
  }
  const old = await codeFlow();
  assert.equal(decodeJwt(old.tokens.access_token).header.kid, currentKid);
  const userinfo = (token) =>
    loopbackFetch(server.url('/userinfo'), { headers: { Authorization: `Bearer ${token}` } });
  assert.equal((await userinfo(old.tokens.access_token)).status, 200);

  // Rotate: confirmed, reported, reloaded.
  await page.goto(server.url('/admin/settings/keys'));
  await page.click('#btnRotateKeys');
  await confirm(page);
  await page.waitForSelector('#modalDialog[open]', { timeout: 30_000 });
  assert.equal(await page.locator('#modalDialog [data-modal-message]').innerText(), 'The keys were rotated.');
  await Promise.all([page.waitForEvent('load'), page.click('#modalDialog [data-modal-first]')]);

  // The old sign-in no longer verifies at the server: the page asks for a sign-in again.
  const rotated = await listedKeys(page);
  assert.deepEqual(rotated.map(([state]) => state), ['next', 'current', 'previous']);
  await session.screenshot('console-keys-rotated');
  const newNextKid = rotated[0][1];
  assert.equal(rotated[1][1], nextKid);
  assert.equal(rotated[2][1], currentKid);
  assert.notEqual(newNextKid, currentKid);
  assert.deepEqual(await publishedKids(), [currentKid, nextKid, newNextKid].sort());

  // The old token still verifies at a relying party while its key is published, but not at the
  // server itself.
  await verifyJwt(old.rp, old.tokens.access_token);
  assert.equal((await userinfo(old.tokens.access_token)).status, 401);
  // New tokens come from the new current key.
  const fresh = await codeFlow();
  assert.equal(decodeJwt(fresh.tokens.access_token).header.kid, nextKid);
  assert.equal(decodeJwt(fresh.tokens.id_token).header.kid, nextKid);
  await verifyJwt(fresh.rp, fresh.tokens.access_token);
  assert.equal((await userinfo(fresh.tokens.access_token)).status, 200);

  // A revocation names the key by its number: a text is refused without a change.
  await page.goto(server.url('/admin/settings/keys'));
  const csrf = await page.locator('input[name=csrf_token]').first().inputValue();
  const refused = await page.evaluate(
    async ({ csrf }) => {
      const res = await fetch('/admin/settings/keys/revoke', {
        method: 'POST',
        body: JSON.stringify({ id: '1' }),
        headers: { 'Content-Type': 'application/json', 'X-Requested-With': 'XMLHttpRequest', 'X-CSRF-Token': csrf },
      });
      return { status: res.status, body: await res.json() };
    },
    { csrf },
  );
  assert.equal(refused.status, 500);
  assert.equal(refused.body.error, 'server_error');

  // Revoke the previous key: confirmed, then gone from the page and from /certs.
  await page.locator(`tr[data-key-identifier="${currentKid}"] a`, { hasText: 'Revoke' }).click();
  await Promise.all([page.waitForEvent('load'), confirm(page)]);
  const revoked = await listedKeys(page);
  assert.deepEqual(revoked, [['next', newNextKid], ['current', nextKid]]);
  assert.deepEqual(await publishedKids(), [nextKid, newNextKid].sort());
  await assert.rejects(verifyJwt(old.rp, old.tokens.access_token), /no key/);

  assert.deepEqual(session.blocked, []);
  assert.deepEqual(session.pageErrors, []);
});

test('rotation and revocation need the CSRF token and the admin scope', async (t) => {
  const before = await publishedKids();
  const send = (page, url, headers) =>
    page.evaluate(
      async ({ url, headers }) => {
        const res = await fetch(url, {
          method: 'POST',
          redirect: 'manual',
          body: JSON.stringify({ id: 1 }),
          headers: { 'Content-Type': 'application/json', 'X-Requested-With': 'XMLHttpRequest', ...headers },
        });
        return res.status;
      },
      { url, headers },
    );
  const signIn = async (email, password, start, landing) => {
    const session = await newSession(browser);
    t.after(() => session.close());
    await session.page.goto(server.url(start));
    await session.page.fill('#email', email);
    await session.page.fill('#password', password);
    await session.page.click('button[type=submit]');
    await session.page.waitForURL((url) => url.pathname === landing, { timeout: 15_000 });
    return session.page;
  };

  const admin = await signIn(server.admin.email, server.admin.password, '/admin/settings/keys', '/admin/settings/keys');
  for (const url of ['/admin/settings/keys/rotate', '/admin/settings/keys/revoke']) {
    assert.equal(await send(admin, url, {}), 403, url);
  }

  const password = `Pw-${randomBytes(12).toString('base64url')}`;
  const email = `user-${randomBytes(4).toString('hex')}@quillora.test`;
  await testTool(database, ['create-user', email, '--password', password, '--permission', 'authserver:manage-account']);
  const user = await signIn(email, password, '/account', '/account/profile');
  const token = await user.locator('input[name=csrf_token]').first().inputValue();
  for (const url of ['/admin/settings/keys/rotate', '/admin/settings/keys/revoke']) {
    assert.equal(await send(user, url, { 'X-CSRF-Token': token }), 401, url);
  }
  assert.deepEqual(await publishedKids(), before);
});
