// The client's User sessions tab and the resource's permission-holder tabs in a real browser: a
// session made by an openid-client sign-in is listed and ended (the user must sign in again), a
// permission granted through the user search reaches the user's next access token and is
// withdrawn again, and a group's permission is added and removed.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';

import { closeBrowser, launchBrowser, newSession } from './lib/browser.js';
import { startCallbackServer } from './lib/callback.js';
import { authorizationRequest, decodeJwt, discover, redeemCode } from './lib/oidc.js';
import { startServer } from './lib/server.js';
import { testTool } from './lib/testtool.js';

const dir = mkdtempSync(path.join(tmpdir(), 'quillora-permissions-'));
after(() => rmSync(dir, { recursive: true, force: true }));
const database = { type: 'sqlite', file: path.join(dir, 'quillora.db') };
const server = await startServer({ name: 'console-permissions', database });
after(() => server.stop());
const browser = await launchBrowser();
after(() => closeBrowser(browser));
const callbacks = await startCallbackServer();
after(() => callbacks.close());
const tool = (...args) => testTool(database, args);

const secret = 's'.repeat(60);
const redirectUri = callbacks.url('/perm-app');
const clientId = (await tool('create-client', 'perm-app', '--secret', secret, '--redirect-uri', redirectUri)).trim();
const resourceId = (await tool('create-resource', 'orders', '--permission', 'read')).trim();
const user = { email: 'dana@example.test', password: 'Dana-passw0rd!' };
await tool('create-user', user.email, '--password', user.password, '--given-name', 'Dana');
await tool('create-group', 'staff');
const rp = await discover(server.baseUrl, { clientId: 'perm-app', clientSecret: secret });

async function signInAdmin(t) {
  const session = await newSession(browser);
  t.after(() => session.close());
  const { page } = session;
  await page.goto(server.url('/admin'));
  await page.fill('#email', server.admin.email);
  await page.fill('#password', server.admin.password);
  await page.click('button[type=submit]');
  await page.waitForURL((url) => url.pathname === '/admin/clients', { timeout: 15_000 });
  return session;
}

// A code flow of perm-app in `page`; signs in with the password when the server asks for it.
async function codeFlow(page, scope) {
  const request = await authorizationRequest(rp, { redirectUri, scope });
  const callback = callbacks.expect(redirectUri);
  await page.goto(request.url.href);
  const askedPassword = new URL(page.url()).pathname === '/auth/pwd';
  if (askedPassword) {
    await page.fill('#email', user.email);
    await page.fill('#password', user.password);
    await page.click('button[type=submit]');
  }
  const tokens = await redeemCode(rp, await callback, request);
  return { askedPassword, tokens };
}

// Answers Yes in the confirmation dialog.
async function confirm(page) {
  await page.waitForSelector('#confirmDialog[open]');
  await page.click('#confirmDialog [data-modal-first]');
}

test('the sessions tab lists a sign-in of the client, and ending it asks for the password again', async (t) => {
  const userSession = await newSession(browser);
  t.after(() => userSession.close());
  const first = await codeFlow(userSession.page, 'openid email');
  assert.equal(first.askedPassword, true);
  assert.equal((await codeFlow(userSession.page, 'openid email')).askedPassword, false);

  const { page } = await signInAdmin(t);
  await page.goto(server.url(`/admin/clients/${clientId}/user-sessions`));
  const row = page.locator('#userSessionsBody tr', { hasText: user.email });
  assert.equal(await row.count(), 1);
  assert.match(await row.innerText(), /perm-app/);
  await row.locator('[data-end-session]').click();
  await confirm(page);
  await row.locator('td', { hasText: 'Removed' }).waitFor();
  assert.equal(await tool('count', 'user_sessions'), '1'); // the administrator's own

  assert.equal((await codeFlow(userSession.page, 'openid email')).askedPassword, true);
  assert.deepEqual(userSession.pageErrors, []);
});

test('a permission granted through the search is in the next access token until withdrawn', async (t) => {
  const { page, pageErrors } = await signInAdmin(t);
  const userSession = await newSession(browser);
  t.after(() => userSession.close());
  const scopeOf = async () => decodeJwt((await codeFlow(userSession.page, 'openid orders:read')).tokens.access_token).claims.scope;
  assert.doesNotMatch(await scopeOf(), /orders:read/);

  await page.goto(server.url(`/admin/resources/${resourceId}/users-with-permission`));
  assert.match(await page.locator('#usersBody').innerText(), /No users hold this permission directly/);
  await page.click('#btnGrantPermission');
  await page.fill('#searchQuery', 'dana');
  const found = page.locator('#searchResultsBody tr', { hasText: user.email });
  await found.waitFor();
  await found.locator('[data-grant]').click();
  await confirm(page);
  await found.locator('td', { hasText: 'Has permission' }).waitFor();

  await Promise.all([page.waitForNavigation(), page.click('#btnBack')]);
  const listed = page.locator('#usersBody tr', { hasText: user.email });
  assert.equal(await listed.count(), 1);
  assert.match(await scopeOf(), /(^| )orders:read( |$)/);

  const reloaded = page.waitForEvent('load');
  await listed.locator('[data-remove]').click();
  await confirm(page);
  await reloaded;
  assert.equal(await page.locator('#usersBody tr', { hasText: user.email }).count(), 0);
  assert.doesNotMatch(await scopeOf(), /orders:read/);
  assert.deepEqual(pageErrors, []);
});

test("a group's permission is added and removed on the groups tab", async (t) => {
  const { page, pageErrors } = await signInAdmin(t);
  await page.goto(server.url(`/admin/resources/${resourceId}/groups-with-permission`));
  const staff = () => page.locator('#groupsBody tr[data-group-identifier="staff"]');
  assert.equal(await staff().getAttribute('data-has-permission'), null);

  for (const action of ['[data-add]', '[data-remove]']) {
    const reloaded = page.waitForEvent('load');
    await staff().locator(action).click();
    await confirm(page);
    await reloaded;
    const has = await staff().getAttribute('data-has-permission');
    assert.equal(has !== null, action === '[data-add]');
  }
  assert.deepEqual(pageErrors, []);
});
