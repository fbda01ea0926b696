// The client's Redirect URIs, Web origins and Permissions tabs in a real browser: entries the page or the
// server refuses stay out of the stored list, a redirect URI saved here is the one a code flow
// with openid-client comes back to, and a web origin typed as a full URL is stored as its origin.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';

import { closeBrowser, launchBrowser, newSession } from './lib/browser.js';
import { startCallbackServer } from './lib/callback.js';
import { authorizationRequest, discover, redeemCode } from './lib/oidc.js';
import { startServer } from './lib/server.js';
import { testTool } from './lib/testtool.js';

const dir = mkdtempSync(path.join(tmpdir(), 'quillora-redirect-uris-'));
after(() => rmSync(dir, { recursive: true, force: true }));
const database = { type: 'sqlite', file: path.join(dir, 'quillora.db') };
const server = await startServer({ name: 'console-redirect-uris', database });
after(() => server.stop());
const browser = await launchBrowser();
after(() => closeBrowser(browser));
const callbacks = await startCallbackServer();
after(() => callbacks.close());
const tool = (...args) => testTool(database, args);

async function dialogMessage(page) {
  await page.waitForSelector('#modalDialog[open]');
  const message = await page.locator('#modalDialog [data-modal-message]').innerText();
  await page.click('#modalDialog [data-modal-first]');
  return message;
}

// Saves the list and waits for the page to come back with the notice.
async function saveAndReload(page, selector) {
  const reloaded = page.waitForEvent('load');
  await page.click(selector);
  await reloaded;
  await page.waitForSelector('[role=status]');
}

test('redirect URIs: refusals in the page and on save, then a saved URI completes a code flow', async (t) => {
  const session = await newSession(browser);
  t.after(() => session.close());
  const { page } = session;
  await page.goto(server.url('/admin'));
  await page.fill('#email', server.admin.email);
  await page.fill('#password', server.admin.password);
  await page.click('button[type=submit]');
  await page.waitForURL((url) => url.pathname === '/admin/clients', { timeout: 15_000 });

  await page.click('a[href="/admin/clients/new"]');
  await page.fill('#clientIdentifier', 'uri-app');
  await page.click('button[type=submit]');
  await page.waitForURL((url) => url.pathname === '/admin/clients');
  const href = await page
    .locator('tr[data-client-identifier="uri-app"] a', { hasText: 'Manage' })
    .getAttribute('href');
  const clientId = href.split('/')[3];
  await page.goto(server.url(`/admin/clients/${clientId}/authentication`));
  await page.click('#btnRevealSecret');
  const secret = await page.inputValue('#clientSecret');

  const tab = `/admin/clients/${clientId}/redirect-uris`;
  await page.goto(server.url(tab));
  assert.match(await page.locator('#redirectURIsBody').innerText(), /No redirect URIs configured/);

  // The page refuses what is not a URL, and a repeated entry.
  await page.fill('#newRedirectURI', 'app.example.test/callback');
  await page.click('#btnAddRedirectURI');
  assert.match(await dialogMessage(page), /not a valid URL/);
  const redirectUri = callbacks.url('/uri-app');
  await page.fill('#newRedirectURI', ` ${redirectUri} `);
  await page.click('#btnAddRedirectURI');
  await page.fill('#newRedirectURI', redirectUri);
  await page.click('#btnAddRedirectURI');
  assert.equal(await dialogMessage(page), 'The redirect URI is already in the list.');

  // The server refuses a script-running scheme and a fragment, and stores nothing then.
  for (const [uri, message] of [
    ['javascript:alert(document.domain)', 'The redirect URI scheme javascript is not allowed.'],
    ['https://app.example.test/cb#part', 'The redirect URI must not contain a fragment (#).'],
  ]) {
    await page.fill('#newRedirectURI', uri);
    await page.click('#btnAddRedirectURI');
    await page.click('#btnSaveRedirectURIs');
    assert.equal(await dialogMessage(page), message);
    await page.locator(`tr[data-redirect-uri="${uri}"] button[aria-label=Remove]`).click();
  }
  assert.equal(await tool('count', 'redirect_uris'), '1'); // the system client's own

  // Add a native-app entry too, save, and remove it again in a second save.
  await page.fill('#newRedirectURI', 'com.example.app:/callback');
  await page.click('#btnAddRedirectURI');
  await saveAndReload(page, '#btnSaveRedirectURIs');
  assert.equal(await page.locator(`tr[data-redirect-uri="${redirectUri}"]`).count(), 1);
  assert.equal(await page.locator('tr[data-redirect-uri="com.example.app:/callback"]').count(), 1);
  assert.equal(await tool('count', 'redirect_uris'), '3');
  await page.locator('tr[data-redirect-uri="com.example.app:/callback"] button[aria-label=Remove]').click();
  await saveAndReload(page, '#btnSaveRedirectURIs');
  assert.equal(await page.locator('tr[data-redirect-uri="com.example.app:/callback"]').count(), 0);
  assert.equal(await tool('count', 'redirect_uris'), '2');

  // The stored URI is what /auth/authorize accepts and returns the code to.
  const rp = await discover(server.baseUrl, { clientId: 'uri-app', clientSecret: secret });
  const request = await authorizationRequest(rp, { redirectUri, scope: 'openid email' });
  const callback = callbacks.expect(redirectUri);
  await page.goto(request.url.href);
  const tokens = await redeemCode(rp, await callback, request);
  assert.equal(tokens.claims().aud, 'uri-app');

  assert.deepEqual(session.blocked, []);
  assert.deepEqual(session.pageErrors, []);
});

test('web origins: a full URL is reduced to its origin, refusals, save and remove', async (t) => {
  const session = await newSession(browser);
  t.after(() => session.close());
  const { page } = session;
  await page.goto(server.url('/admin'));
  await page.fill('#email', server.admin.email);
  await page.fill('#password', server.admin.password);
  await page.click('button[type=submit]');
  await page.waitForURL((url) => url.pathname === '/admin/clients', { timeout: 15_000 });
  await page.click('a[href="/admin/clients/new"]');
  await page.fill('#clientIdentifier', 'spa-app');
  await page.click('button[type=submit]');
  await page.waitForURL((url) => url.pathname === '/admin/clients');
  const href = await page
    .locator('tr[data-client-identifier="spa-app"] a', { hasText: 'Manage' })
    .getAttribute('href');
  await page.goto(server.url(`/admin/clients/${href.split('/')[3]}/web-origins`));

  await page.fill('#newWebOrigin', 'spa.example.test');
  await page.click('#btnAddWebOrigin');
  assert.match(await dialogMessage(page), /The web origin is not a valid URL/);
  await page.fill('#newWebOrigin', 'https://SPA.example.test:8443/app/index.html?x=1');
  await page.click('#btnAddWebOrigin');
  await page.fill('#newWebOrigin', 'https://spa.example.test:8443');
  await page.click('#btnAddWebOrigin');
  assert.equal(await dialogMessage(page), 'The web origin is already in the list.');
  await saveAndReload(page, '#btnSaveWebOrigins');
  assert.equal(await page.locator('tr[data-web-origin="https://spa.example.test:8443"]').count(), 1);
  assert.equal(await tool('count', 'web_origins'), '1');

  await page.locator('tr[data-web-origin="https://spa.example.test:8443"] button[aria-label=Remove]').click();
  await saveAndReload(page, '#btnSaveWebOrigins');
  assert.match(await page.locator('#webOriginsBody').innerText(), /No web origins configured/);
  assert.equal(await tool('count', 'web_origins'), '0');

  assert.deepEqual(session.blocked, []);
  assert.deepEqual(session.pageErrors, []);
});

test('client permissions: choose a resource and permission, refusals, save and remove', async (t) => {
  const session = await newSession(browser);
  t.after(() => session.close());
  const { page } = session;
  await page.goto(server.url('/admin'));
  await page.fill('#email', server.admin.email);
  await page.fill('#password', server.admin.password);
  await page.click('button[type=submit]');
  await page.waitForURL((url) => url.pathname === '/admin/clients', { timeout: 15_000 });
  await page.click('a[href="/admin/clients/new"]');
  await page.fill('#clientIdentifier', 'worker-app');
  await page.click('button[type=submit]');
  await page.waitForURL((url) => url.pathname === '/admin/clients');
  const href = await page
    .locator('tr[data-client-identifier="worker-app"] a', { hasText: 'Manage' })
    .getAttribute('href');
  const clientId = href.split('/')[3];

  // Without client credentials the tab is read-only.
  await page.goto(server.url(`/admin/clients/${clientId}/permissions`));
  assert.match(await page.locator('main').innerText(), /only be configured for the client credentials flow/);
  assert.equal(await page.locator('#btnSaveClientPermissions').count(), 0);
  await page.goto(server.url(`/admin/clients/${clientId}/oauth2-flows`));
  await page.check('#clientCredentialsEnabled');
  await page.click('button[type=submit]');
  await page.waitForSelector('[role=status]');

  await page.goto(server.url(`/admin/clients/${clientId}/permissions`));
  await page.click('#btnAddPermission');
  assert.equal(await dialogMessage(page), 'Please select a permission.');
  const loaded = page.waitForResponse((r) => new URL(r.url()).pathname === '/admin/get-permissions');
  await page.selectOption('#resourceSelect', { label: 'authserver' });
  await loaded;
  await page.selectOption('#permissionSelect', { label: 'authserver:manage-account' });
  await page.click('#btnAddPermission');
  await page.click('#btnAddPermission');
  assert.equal(await dialogMessage(page), 'The permission is already in the list.');
  await saveAndReload(page, '#btnSaveClientPermissions');
  assert.equal(await page.locator('tr[data-permission="authserver:manage-account"]').count(), 1);

  await page.locator('tr[data-permission="authserver:manage-account"] [onclick^=removeClientPermission]').click();
  await saveAndReload(page, '#btnSaveClientPermissions');
  assert.match(await page.locator('#clientPermissionsBody').innerText(), /No permissions assigned/);

  assert.deepEqual(session.blocked, []);
  assert.deepEqual(session.pageErrors, []);
});
