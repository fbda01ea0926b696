// The console's client and resource pages in a real browser: a confidential client created on
// the pages completes a code flow with openid-client, a new secret replaces the old one at the
// token endpoint, the system-level records refuse forged changes, and every route of the pages
// refuses posts without the CSRF token and sessions without the admin scope.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';

import { closeBrowser, launchBrowser, newSession } from './lib/browser.js';
import { startCallbackServer } from './lib/callback.js';
import { authorizationRequest, client, discover, redeemCode } from './lib/oidc.js';
import { startServer } from './lib/server.js';
import { testTool } from './lib/testtool.js';

const dir = mkdtempSync(path.join(tmpdir(), 'quillora-console-'));
after(() => rmSync(dir, { recursive: true, force: true }));
const database = { type: 'sqlite', file: path.join(dir, 'quillora.db') };
const server = await startServer({ name: 'console-clients', database });
after(() => server.stop());
const browser = await launchBrowser();
after(() => closeBrowser(browser));
const callbacks = await startCallbackServer();
after(() => callbacks.close());
const tool = (...args) => testTool(database, args);

const pathOf = (url) => new URL(url).pathname;

// Signs in through /admin (or `start`) with the given account and waits for `landing`.
async function signIn(t, { email, password }, start = '/admin', landing = '/admin/clients') {
  const session = await newSession(browser);
  t.after(() => session.close());
  const { page } = session;
  await page.goto(server.url(start));
  assert.equal(pathOf(page.url()), '/auth/pwd');
  await page.fill('#email', email);
  await page.fill('#password', password);
  await page.click('button[type=submit]');
  await page.waitForURL((url) => url.pathname === landing, { timeout: 15_000 });
  return session;
}

// The masked token of the page's CSRF field (the cookie travels with the context).
const csrfToken = (page) => page.locator('input[name=csrf_token]').first().inputValue();

// A form post from inside the page, as a forged form would send it.
function postForm(page, url, fields, headers = {}) {
  return page.evaluate(
    async ({ url, fields, headers }) => {
      const res = await fetch(url, {
        method: 'POST',
        body: new URLSearchParams(fields),
        redirect: 'manual',
        headers,
      });
      return { status: res.status, type: res.type, text: await res.text() };
    },
    { url, fields, headers },
  );
}

function postJson(page, url, body, headers = {}) {
  return page.evaluate(
    async ({ url, body, headers }) => {
      const res = await fetch(url, {
        method: 'POST',
        body: JSON.stringify(body),
        headers: { 'Content-Type': 'application/json', 'X-Requested-With': 'XMLHttpRequest', ...headers },
      });
      return { status: res.status, text: await res.text() };
    },
    { url, body, headers },
  );
}

async function idInList(page, listPath, attribute, identifier) {
  await page.goto(server.url(listPath));
  const href = await page.locator(`tr[${attribute}="${identifier}"] a`, { hasText: 'Manage' }).getAttribute('href');
  return href.split('/')[3];
}

test('a client created in the console signs a user in with openid-client; a new secret replaces the old', async (t) => {
  const session = await signIn(t, server.admin);
  const { page } = session;

  // New client: confidential, with a secret, and listed.
  await page.click('a[href="/admin/clients/new"]');
  await page.fill('#clientIdentifier', 'console-app');
  await page.fill('#description', 'Made in the console');
  await page.click('button[type=submit]');
  await page.waitForURL((url) => url.pathname === '/admin/clients');
  const row = page.locator('tr[data-client-identifier="console-app"]');
  assert.match(await row.innerText(), /Made in the console[\s\S]*Enabled[\s\S]*Confidential/);
  const clientId = await idInList(page, '/admin/clients', 'data-client-identifier', 'console-app');

  // Refusals come back on the form with the typed values.
  await page.goto(server.url('/admin/clients/new'));
  await page.fill('#clientIdentifier', 'console-app');
  await page.click('button[type=submit]');
  assert.equal(await page.locator('[data-form-error]').innerText(), 'The client identifier is already in use.');
  assert.equal(await page.inputValue('#clientIdentifier'), 'console-app');

  // The secret: masked, revealed on request, 60 characters, never cached.
  const authResponse = await page.goto(server.url(`/admin/clients/${clientId}/authentication`));
  assert.equal(authResponse.headers()['cache-control'], 'no-store');
  assert.equal(await page.getAttribute('#clientSecret', 'type'), 'password');
  await page.click('#btnRevealSecret');
  assert.equal(await page.getAttribute('#clientSecret', 'type'), 'text');
  const firstSecret = await page.inputValue('#clientSecret');
  assert.equal(firstSecret.length, 60);
  await session.screenshot('console-client-authentication');

  const redirectUri = callbacks.url('/console-app');
  await tool('add-redirect-uri', 'console-app', redirectUri);

  // A full authorization with the secret the page showed (the administrator's own session
  // signs the user in at once).
  async function codeFlow(secret) {
    const rp = await discover(server.baseUrl, { clientId: 'console-app', clientSecret: secret });
    const request = await authorizationRequest(rp, { redirectUri, scope: 'openid email' });
    const callback = callbacks.expect(redirectUri);
    await page.goto(request.url.href);
    return redeemCode(rp, await callback, request);
  }
  const tokens = await codeFlow(firstSecret);
  assert.equal(tokens.claims().aud, 'console-app');
  assert.equal(tokens.claims().email, server.admin.email);

  // Generate a new secret and save it: the old one is refused at the token endpoint.
  await page.goto(server.url(`/admin/clients/${clientId}/authentication`));
  const generated = page.waitForResponse((r) => pathOf(r.url()) === '/admin/clients/generate-new-secret');
  await page.click('#btnGenerateSecret');
  const answer = await generated;
  assert.equal(answer.headers()['cache-control'], 'no-store');
  await page.waitForFunction((old) => document.getElementById('clientSecret').value !== old, firstSecret);
  const newSecret = await page.inputValue('#clientSecret');
  assert.equal(newSecret.length, 60);
  await page.click('button[type=submit]');
  await page.waitForSelector('[role=status]');

  await assert.rejects(codeFlow(firstSecret), (err) => {
    assert.equal(err.error_description, 'Client authentication failed. Please review your client_secret.');
    return true;
  });
  assert.equal((await codeFlow(newSecret)).claims().aud, 'console-app');

  // Deleting takes the exact identifier.
  await page.goto(server.url(`/admin/clients/${clientId}/delete`));
  await page.fill('#clientIdentifier', 'Console-App');
  await page.click('button[type=submit]');
  assert.equal(
    await page.locator('[data-form-error]').innerText(),
    'Client identifier does not match the client being deleted.',
  );
  await page.fill('#clientIdentifier', 'console-app');
  await page.click('button[type=submit]');
  await page.waitForURL((url) => url.pathname === '/admin/clients');
  assert.equal(await page.locator('tr[data-client-identifier="console-app"]').count(), 0);
  assert.equal(await tool('count', 'redirect_uris'), '1'); // the system client's own

  assert.deepEqual(session.blocked, []);
  assert.deepEqual(session.pageErrors, []);
});

test('resources: create, edit the permission list in the page, and delete', async (t) => {
  const session = await signIn(t, server.admin);
  const { page } = session;
  await page.goto(server.url('/admin/resources/new'));
  await page.fill('#resourceIdentifier', 'orders-api');
  await page.fill('#description', 'Orders');
  await page.click('button[type=submit]');
  await page.waitForURL((url) => url.pathname === '/admin/resources');
  const resourceId = await idInList(page, '/admin/resources', 'data-resource-identifier', 'orders-api');

  await page.goto(server.url(`/admin/resources/${resourceId}/permissions`));
  assert.match(await page.locator('#permissionsBody').innerText(), /This resource has no permissions defined/);
  for (const [identifier, description] of [['read', 'Read orders'], ['write', 'Write orders']]) {
    await page.fill('#permissionIdentifier', identifier);
    await page.fill('#permissionDescription', description);
    await page.click('#btnAddPermission');
    await page.waitForSelector(`tr[data-permission-identifier="${identifier}"]`);
  }
  // The page's check refuses markup; the page refuses a duplicate itself.
  await page.fill('#permissionIdentifier', 'ship');
  await page.fill('#permissionDescription', '<b>bold</b>');
  await page.click('#btnAddPermission');
  await page.waitForSelector('#modalDialog[open]');
  assert.match(await page.locator('#modalDialog [data-modal-message]').innerText(), /invalid characters/);
  await page.click('#modalDialog [data-modal-first]');
  await page.fill('#permissionIdentifier', 'read');
  await page.fill('#permissionDescription', '');
  await page.click('#btnAddPermission');
  await page.waitForSelector('#modalDialog[open]');
  assert.equal(
    await page.locator('#modalDialog [data-modal-message]').innerText(),
    'The permission identifier is already in the list.',
  );
  await page.click('#modalDialog [data-modal-first]');

  await page.click('#btnSavePermissions');
  await page.waitForSelector('[role=status]');
  await session.screenshot('console-resource-permissions');
  assert.match(await page.locator('#permissionsBody').innerText(), /read\s+Read orders[\s\S]*write\s+Write orders/);

  // The lookup of the other pages, without the system resource's userinfo.
  const lookup = await page.evaluate((id) => fetch(`/admin/get-permissions?resourceId=${id}`).then((r) => r.json()), resourceId);
  assert.deepEqual(
    lookup.Permissions.map((p) => p.PermissionIdentifier),
    ['read', 'write'],
  );
  assert.deepEqual(Object.keys(lookup.Permissions[0]), ['Id', 'PermissionIdentifier', 'Description']);

  await page.goto(server.url(`/admin/resources/${resourceId}/delete`));
  assert.match(await page.locator('form').innerText(), /read[\s\S]*write/);
  await page.fill('#resourceIdentifier', 'orders-api');
  await page.click('button[type=submit]');
  await page.waitForURL((url) => url.pathname === '/admin/resources');
  assert.equal(await page.locator('tr[data-resource-identifier="orders-api"]').count(), 0);
  assert.deepEqual(session.pageErrors, []);
});

test('the system client and resource refuse every change, also from forged forms with a valid token', async (t) => {
  const session = await signIn(t, server.admin);
  const { page } = session;
  const systemClient = await idInList(page, '/admin/clients', 'data-client-identifier', 'system-website');
  assert.equal(await page.locator('tr[data-client-identifier="system-website"] a', { hasText: 'Delete' }).count(), 0);
  const systemResource = await idInList(page, '/admin/resources', 'data-resource-identifier', 'authserver');
  await page.goto(server.url(`/admin/clients/${systemClient}/settings`));
  const token = await csrfToken(page);

  const forged = [
    [`/admin/clients/${systemClient}/settings`, { clientIdentifier: 'renamed', description: 'x', enabled: 'on' }],
    [`/admin/clients/${systemClient}/tokens`, { tokenExpirationInSeconds: '1', refreshTokenOfflineIdleTimeoutInSeconds: '0', refreshTokenOfflineMaxLifetimeInSeconds: '0', includeOpenIDConnectClaimsInAccessToken: 'on' }],
    [`/admin/clients/${systemClient}/authentication`, { publicConfidential: 'public' }],
    [`/admin/clients/${systemClient}/oauth2-flows`, { clientCredentialsEnabled: 'on' }],
    [`/admin/clients/${systemClient}/delete`, { clientIdentifier: 'system-website' }],
    [`/admin/resources/${systemResource}/settings`, { resourceIdentifier: 'renamed', description: 'x' }],
    [`/admin/resources/${systemResource}/delete`, { resourceIdentifier: 'authserver' }],
  ];
  for (const [url, fields] of forged) {
    const answer = await postForm(page, url, { ...fields, csrf_token: token });
    assert.equal(answer.status, 500, url);
  }
  const permissions = await postJson(
    page,
    `/admin/resources/${systemResource}/permissions`,
    { resourceId: Number(systemResource), permissions: [] },
    { 'X-CSRF-Token': token },
  );
  assert.equal(permissions.status, 500);
  assert.equal(JSON.parse(permissions.text).error, 'server_error');

  // Still there, unchanged: the console itself still signs in through the system client.
  await page.goto(server.url(`/admin/clients/${systemClient}/tokens`));
  assert.equal(await page.inputValue('#tokenExpirationInSeconds'), '0');
  await page.goto(server.url(`/admin/resources/${systemResource}/permissions`));
  assert.match(await page.locator('#permissionsBody').innerText(), /manage-account[\s\S]*admin-website/);
  assert.equal(await page.locator('#btnSavePermissions').count(), 0);
});

// Every route of these pages, with what a request for it needs beyond the session.
function consoleRoutes(clientId, resourceId) {
  const c = `/admin/clients/${clientId}`;
  const r = `/admin/resources/${resourceId}`;
  return [
    ['GET', '/admin'],
    ['GET', '/admin/clients'],
    ['GET', '/admin/clients/new'],
    ['POST', '/admin/clients/new'],
    ['GET', '/admin/clients/generate-new-secret'],
    ...['settings', 'tokens', 'authentication', 'oauth2-flows', 'delete'].flatMap((tab) => [
      ['GET', `${c}/${tab}`],
      ['POST', `${c}/${tab}`],
    ]),
    ['GET', '/admin/resources'],
    ['GET', '/admin/resources/new'],
    ['POST', '/admin/resources/new'],
    ['POST', '/admin/resources/validate-permission'],
    ...['settings', 'permissions', 'delete'].flatMap((tab) => [
      ['GET', `${r}/${tab}`],
      ['POST', `${r}/${tab}`],
    ]),
    ['GET', `/admin/get-permissions?resourceId=${resourceId}`],
  ];
}

test('every console post needs the CSRF token, and every route the admin scope', async (t) => {
  const clientId = await tool('create-client', 'guarded-app', '--secret', randomBytes(30).toString('hex'));
  const resourceId = await tool('create-resource', 'guarded-api', '--permission', 'read');
  const routes = consoleRoutes(clientId, resourceId);
  const clients = await tool('count', 'clients');

  const admin = await signIn(t, server.admin);
  await admin.page.goto(server.url('/admin/clients/new'));
  const token = await csrfToken(admin.page);
  for (const [method, url] of routes.filter(([m]) => m === 'POST')) {
    for (const [name, headers, fields] of [
      ['no token', {}, {}],
      ['wrong token', { 'X-CSRF-Token': token.slice(0, -4) + 'AAAA' }, {}],
    ]) {
      const answer = await postForm(admin.page, url, fields, headers);
      assert.equal(answer.status, 403, `${name}: POST ${url}`);
    }
  }
  assert.equal(await tool('count', 'clients'), clients);

  // A signed-in user of the account area without the admin permission.
  const password = `Pw-${randomBytes(12).toString('base64url')}`;
  const email = `user-${randomBytes(4).toString('hex')}@quillora.test`;
  await tool('create-user', email, '--password', password, '--permission', 'authserver:manage-account');
  const user = await signIn(t, { email, password }, '/account', '/account/profile');
  const userToken = await csrfToken(user.page);
  for (const [method, url] of routes) {
    const answer = await user.page.evaluate(
      async ({ method, url, userToken }) => {
        const res = await fetch(url, {
          method,
          redirect: 'manual',
          headers: { 'X-Requested-With': 'XMLHttpRequest', 'X-CSRF-Token': userToken },
          ...(method === 'POST' ? { body: new URLSearchParams({ clientIdentifier: 'x' }) } : {}),
        });
        return res.status;
      },
      { method, url, userToken },
    );
    assert.equal(answer, 401, `${method} ${url}`);
    // A page request goes back to the sign-in instead, and after a few rounds to the
    // unauthorized page.
    if (method === 'GET') {
      const page = await user.page.context().request.get(server.url(url), { maxRedirects: 0 });
      if (page.status() === 302) {
        assert.equal(pathOf(page.headers().location), '/auth/authorize', url);
      } else {
        assert.equal(page.status(), 401, url);
        assert.match(await page.text(), /unauthorized/i, url);
      }
    }
  }
  // Without any session at all.
  for (const [method, url] of routes.filter(([m]) => m === 'GET')) {
    const answer = await server.fetch(url, { method });
    assert.equal(answer.status, 302, url);
  }
  assert.equal(await tool('count', 'clients'), clients);
});
