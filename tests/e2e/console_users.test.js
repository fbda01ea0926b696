// The console's user pages in a real browser: search and the list position that every tab, link
// and save carries; each tab's main path and its refusals; the console-lock warning; and a
// disabled user, who can neither sign in nor refresh (openid-client) and whose open browser is
// signed out.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { after, test } from 'node:test';
import { setTimeout as delay } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

import { closeBrowser, launchBrowser, newSession } from './lib/browser.js';
import { startCallbackServer } from './lib/callback.js';
import { authorizationRequest, client, discover, redeemCode } from './lib/oidc.js';
import { startServer } from './lib/server.js';
import { testTool } from './lib/testtool.js';

const dir = mkdtempSync(path.join(tmpdir(), 'quillora-console-users-'));
after(() => rmSync(dir, { recursive: true, force: true }));
const database = { type: 'sqlite', file: path.join(dir, 'quillora.db') };
const server = await startServer({ name: 'console-users', database });
after(() => server.stop());
const browser = await launchBrowser();
after(() => closeBrowser(browser));
const callbacks = await startCallbackServer();
after(() => callbacks.close());
const tool = (...args) => testTool(database, args);

const pathOf = (url) => new URL(url).pathname;
const PASSWORD = 'Dora-Pass-1234';

async function signIn(t, { email, password }, start = '/admin', landing = (p) => p === '/admin/clients') {
  const session = await newSession(browser);
  t.after(() => session.close());
  const { page } = session;
  await page.goto(server.url(start));
  assert.equal(pathOf(page.url()), '/auth/pwd');
  await page.fill('#email', email);
  await page.fill('#password', password);
  await page.click('button[type=submit]');
  await page.waitForURL((url) => landing(url.pathname), { timeout: 15_000 });
  return session;
}

async function userIdOf(page, email) {
  await page.goto(server.url(`/admin/users?query=${encodeURIComponent(email)}`));
  const href = await page.locator(`tr[data-user-email="${email}"] a`, { hasText: 'Manage' }).getAttribute('href');
  return href.split('/')[3];
}

// Confirms the open yes/no dialog `id` and returns its message.
async function confirmDialog(page, id) {
  await page.waitForSelector(`#${id}[open]`);
  const message = await page.locator(`#${id} [data-modal-message]`).innerText();
  await page.click(`#${id} [data-modal-first]`);
  return message;
}

test('the user pages: search, list position, each tab and its refusals', async (t) => {
  for (let i = 1; i <= 12; i++) {
    await tool('create-user', `walker${String(i).padStart(2, '0')}@example.test`, '--password', PASSWORD);
  }
  await tool('create-user', 'dora@example.test', '--password', PASSWORD, '--given-name', 'Dora',
    '--family-name', 'Explorer', '--permission', 'authserver:manage-account');
  const session = await signIn(t, server.admin);
  const { page } = session;

  // Search and the pager; a query is cleared by its link.
  await page.goto(server.url('/admin/users?query=walker'));
  assert.equal(await page.locator('tr[data-user-email]').count(), 10);
  await page.click('nav[aria-label=Pages] a[aria-label="Next page"]');
  await page.waitForURL((url) => url.searchParams.get('page') === '2');
  assert.equal(await page.locator('tr[data-user-email]').count(), 2);
  assert.equal(new URL(page.url()).searchParams.get('query'), 'walker');
  await page.goto(server.url('/admin/users?query=nobody-at-all'));
  assert.match(await page.locator('tbody').innerText(), /Could not find any user\./);
  await page.click('[data-clear-search]');
  await page.waitForURL((url) => url.search === '');

  // From a searched list into the tabs: every tab link and the way back keep the position.
  const doraId = await userIdOf(page, 'dora@example.test');
  await page.click('tr[data-user-email="dora@example.test"] a:has-text("Manage")');
  await page.waitForURL((url) => url.pathname === `/admin/users/${doraId}/details`);
  const at = new URL(page.url()).search;
  assert.equal(at, '?page=1&query=dora%40example.test');
  for (const tab of ['profile', 'email', 'phone', 'address', 'authentication', 'consents', 'sessions',
    'attributes', 'permissions', 'groups', 'delete']) {
    assert.equal(await page.locator(`[role=tablist] a[href="/admin/users/${doraId}/${tab}${at}"]`).count(), 1, tab);
  }
  assert.equal(await page.getAttribute('[data-back-to-list]', 'href'), `/admin/users${at}`);

  // Profile: a refusal keeps the typed values; a save comes back to the tab with its position.
  await page.click(`[role=tablist] a:has-text("Profile")`);
  await page.fill('#givenName', 'D0ra!');
  await page.click('button[type=submit]');
  assert.ok((await page.locator('[data-form-error]').innerText()).length > 0);
  assert.equal(await page.inputValue('#givenName'), 'D0ra!');
  await page.fill('#givenName', 'Dorothea');
  await page.fill('#dateOfBirth', '1990-04-01');
  await page.click('button[type=submit]');
  await page.waitForSelector('[role=status]');
  assert.equal(new URL(page.url()).search, at);
  assert.equal(await page.inputValue('#givenName'), 'Dorothea');

  // Address: saved trimmed.
  await page.click(`[role=tablist] a:has-text("Address")`);
  await page.fill('#addressLine1', '  1 Harbour Road  ');
  await page.click('button[type=submit]');
  await page.waitForSelector('[role=status]');
  assert.equal(await page.inputValue('#addressLine1'), '1 Harbour Road');

  // Email: another user's address is refused; the user's own, typed in other capitals and with
  // blanks, is accepted and stored trimmed in lower case.
  await page.click(`[role=tablist] a:has-text("Email")`);
  await page.fill('#email', 'Walker01@example.test');
  await page.click('button[type=submit]');
  assert.ok((await page.locator('[data-form-error]').innerText()).length > 0);
  assert.equal(await page.inputValue('#email'), 'walker01@example.test');
  await page.fill('#email', '  DORA@Example.test ');
  await page.check('#emailVerified');
  await page.click('button[type=submit]');
  await page.waitForSelector('[role=status]');
  assert.equal(new URL(page.url()).search, at);
  assert.equal(await page.inputValue('#email'), 'dora@example.test');
  assert.ok(await page.isChecked('#emailVerified'));

  // Phone: a number with blanks inside survives the save whole; a malformed one is refused.
  await page.click(`[role=tablist] a:has-text("Phone")`);
  await page.selectOption('#phoneCountry', '+44');
  await page.fill('#phoneNumber', ' 20 7946 0018 ');
  await page.check('#phoneNumberVerified');
  await page.click('button[type=submit]');
  await page.waitForSelector('[role=status]');
  assert.equal(await page.inputValue('#phoneNumber'), '20 7946 0018');
  assert.equal(await page.inputValue('#phoneCountry'), '+44');
  assert.ok(await page.isChecked('#phoneNumberVerified'));
  await page.fill('#phoneNumber', '20--7946');
  await page.click('button[type=submit]');
  assert.ok((await page.locator('[data-form-error]').innerText()).length > 0);
  assert.equal(await page.inputValue('#phoneNumber'), '20--7946');

  // Authentication: a password the hash cannot take whole is refused; then a new one is set.
  await page.click(`[role=tablist] a:has-text("Authentication")`);
  assert.match(await page.locator('[data-otp-not-enabled]').innerText(), /OTP is not enabled/);
  await page.fill('#newPassword', 'x'.repeat(73));
  await page.click('button[type=submit]');
  assert.equal(await page.locator('[data-form-error]').innerText(), 'The password cannot be longer than 72 bytes.');
  assert.equal(await page.inputValue('#newPassword'), '');
  await page.fill('#newPassword', `${PASSWORD}-new`);
  await page.click('button[type=submit]');
  await page.waitForSelector('[role=status]');

  // Attributes: add (trimmed), a refused edit, an edit, a removal.
  await page.click(`[role=tablist] a:has-text("Attributes")`);
  await page.click('a:has-text("Add attribute")');
  assert.ok(await page.isChecked('#includeInAccessToken'));
  assert.ok(await page.isChecked('#includeInIdToken'));
  await page.fill('#attributeKey', '  team ');
  await page.fill('#attributeValue', 'v'.repeat(251));
  await page.click('button[type=submit]');
  assert.match(await page.locator('[data-form-error]').innerText(), /cannot exceed a maximum length of 250 characters/);
  await page.fill('#attributeValue', 'blue');
  await page.click('button[type=submit]');
  await page.waitForURL((url) => url.pathname === `/admin/users/${doraId}/attributes` && url.search === at);
  await page.click('tr[data-attribute-key="team"] a:has-text("Edit")');
  await page.fill('#attributeKey', 'team ');
  await page.click('button[type=submit]');
  assert.ok((await page.locator('[data-form-error]').innerText()).length > 0);
  await page.fill('#attributeKey', 'squad');
  await page.click('button[type=submit]');
  await page.waitForSelector('tr[data-attribute-key="squad"]');
  await page.click('tr[data-attribute-key="squad"] button:has-text("Remove")');
  await confirmDialog(page, 'confirmDialog');
  await page.waitForSelector('tr[data-attribute-key="squad"][data-removed]');
  assert.equal(await tool('count', 'user_attributes'), '0');

  // Permissions: the page's guards, a grant, and the save of the whole set.
  await page.click(`[role=tablist] a:has-text("Permissions")`);
  await page.click('#btnAddPermission');
  assert.equal(await confirmDialog(page, 'modalDialog'), 'Please select a permission.');
  await page.selectOption('#resourceSelect', { label: 'authserver' });
  await page.waitForSelector('#permissionSelect option:has-text("authserver:admin-website")', { state: 'attached' });
  await page.selectOption('#permissionSelect', { label: 'authserver:manage-account' });
  await page.click('#btnAddPermission');
  assert.equal(await confirmDialog(page, 'modalDialog'), 'The permission is already in the list.');
  await page.selectOption('#permissionSelect', { label: 'authserver:admin-website' });
  await page.click('#btnAddPermission');
  await page.click('#btnSaveUserPermissions');
  await page.waitForSelector('[role=status]');
  assert.equal(new URL(page.url()).search, at);
  assert.equal(await page.locator('tr[data-permission]').count(), 2);

  // Groups: the page's guard (no group exists yet).
  await page.click(`[role=tablist] a:has-text("Groups")`);
  await page.click('#btnAddGroup');
  assert.equal(await confirmDialog(page, 'modalDialog'), 'Please select a group.');

  // Consents and sessions start empty for a user who never signed in.
  await page.click(`[role=tablist] a:has-text("Consents")`);
  assert.match(await page.locator('tbody').innerText(), /No consents have been granted by this user yet\./);
  await page.click(`[role=tablist] a:has-text("Sessions")`);
  assert.match(await page.locator('tbody').innerText(), /No sessions found\./);

  // Deleting: Dora now holds the console permission too, so no lock warning; back to the list.
  await page.click(`[role=tablist] a:has-text("Delete")`);
  await page.click('button[type=submit]');
  await page.waitForURL((url) => url.pathname.startsWith('/admin/users') && url.search === at);
  assert.match(await page.locator('tbody').innerText(), /Could not find any user\./);

  assert.deepEqual(session.blocked, []);
  assert.deepEqual(session.pageErrors, []);
});

test('consents and sessions of a signed-in user are listed and ended; the console lock is warned of', async (t) => {
  const redirectUri = callbacks.url('/users-app');
  await tool('create-client', 'users-app', '--redirect-uri', redirectUri, '--consent-required');
  await tool('create-user', 'eve@example.test', '--password', PASSWORD, '--permission', 'authserver:manage-account');
  const eve = await signIn(t, { email: 'eve@example.test', password: PASSWORD }, '/account',
    (p) => p.startsWith('/account'));
  const rp = await discover(server.baseUrl, { clientId: 'users-app' });
  const request = await authorizationRequest(rp, { redirectUri, scope: 'openid email' });
  const callback = callbacks.expect(redirectUri);
  await eve.page.goto(request.url.href);
  await eve.page.waitForURL((url) => url.pathname === '/auth/consent');
  await eve.page.click('button[name=btnSubmit]');
  await redeemCode(rp, await callback, request);

  const session = await signIn(t, server.admin);
  const { page } = session;
  const eveId = await userIdOf(page, 'eve@example.test');
  await page.goto(server.url(`/admin/users/${eveId}/consents`));
  assert.match(await page.locator('tr[data-consent-client="users-app"]').innerText(), /openid email/);
  await page.click('tr[data-consent-client="users-app"] button:has-text("Revoke")');
  await confirmDialog(page, 'confirmDialog');
  await page.waitForSelector('tr[data-consent-client="users-app"][data-removed]');

  await page.goto(server.url(`/admin/users/${eveId}/sessions`));
  const rows = page.locator('tr[data-user-session-id]');
  assert.equal(await rows.count(), 1);
  assert.match(await rows.innerText(), /users-app/);
  await rows.locator('button:has-text("End session")').click();
  assert.match(await confirmDialog(page, 'confirmDialog'), /signed out of it at once/);
  await page.waitForSelector('tbody:has-text("No sessions found.")');

  // The administrator's own records: the dialogs warn, and No leaves everything as it was.
  const adminId = await userIdOf(page, server.admin.email);
  await page.goto(server.url(`/admin/users/${adminId}/sessions`));
  await page.locator('tr[data-user-session-id]').first().locator('button:has-text("End session")').click();
  await page.waitForSelector('#confirmDialog[open]');
  assert.match(await page.locator('#confirmDialog [data-modal-message]').innerText(), /signs you out at once/);
  await page.click('#confirmDialog [data-modal-second]');
  await page.goto(server.url(`/admin/users/${adminId}/delete`));
  await page.click('button[type=submit]');
  await page.waitForSelector('#lockDialog[open]');
  assert.match(await page.locator('#lockDialog [data-modal-message]').innerText(), /deleting your own account/);
  await page.click('#lockDialog [data-modal-second]');
  await page.goto(server.url(`/admin/users/${adminId}/details`));
  await page.uncheck('#enabled');
  await page.click('button[type=submit]');
  await page.waitForSelector('#lockDialog[open]');
  assert.match(await page.locator('#lockDialog [data-modal-title]').innerText(), /The console will be locked/);
  await page.click('#lockDialog [data-modal-second]');
  await page.goto(server.url(`/admin/users/${adminId}/permissions`));
  await page.locator('tr[data-permission="authserver:admin-website"] button').click();
  await page.click('#btnSaveUserPermissions');
  await page.waitForSelector('#lockDialog[open]');
  await page.click('#lockDialog [data-modal-second]');
  await page.reload();
  assert.equal(await page.locator('tr[data-permission="authserver:admin-website"]').count(), 1);
  assert.deepEqual(session.pageErrors, []);
});

test('a disabled user cannot sign in or refresh and is signed out of an open browser', async (t) => {
  const redirectUri = callbacks.url('/disabled-app');
  await tool('create-client', 'disabled-app', '--redirect-uri', redirectUri);
  await tool('create-user', 'mallory@example.test', '--password', PASSWORD, '--permission', 'authserver:manage-account');
  const mallory = await signIn(t, { email: 'mallory@example.test', password: PASSWORD }, '/account',
    (p) => p.startsWith('/account'));
  const rp = await discover(server.baseUrl, { clientId: 'disabled-app' });
  const request = await authorizationRequest(rp, { redirectUri, scope: 'openid email' });
  const callback = callbacks.expect(redirectUri);
  await mallory.page.goto(request.url.href);
  const tokens = await redeemCode(rp, await callback, request);
  assert.ok(tokens.refresh_token);

  const admin = await signIn(t, server.admin);
  const { page } = admin;
  const id = await userIdOf(page, 'mallory@example.test');
  await page.goto(server.url(`/admin/users/${id}/details`));
  await page.uncheck('#enabled');
  await page.click('button[type=submit]');
  await page.waitForSelector('[role=status]');
  assert.equal(await page.isChecked('#enabled'), false);

  // The open browser is anonymous at its next request.
  await mallory.page.goto(server.url('/account/profile'));
  assert.equal(pathOf(mallory.page.url()), '/auth/pwd');
  // A new sign-in is refused.
  await mallory.page.fill('#email', 'mallory@example.test');
  await mallory.page.fill('#password', PASSWORD);
  await mallory.page.click('button[type=submit]');
  await mallory.page.waitForLoadState();
  assert.equal(pathOf(mallory.page.url()), '/auth/pwd');
  // The refresh token no longer works.
  await assert.rejects(client.refreshTokenGrant(rp, tokens.refresh_token), (err) => {
    assert.equal(err.error, 'invalid_grant');
    return true;
  });
});

// The test SMTP server prints its port and writes each message it accepts to mailDir/<n>.json.
async function startSmtp() {
  const mailDir = path.join(dir, 'mail');
  mkdirSync(mailDir);
  const script = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../support/smtp_server.py');
  const child = spawn('/usr/bin/python3', [script, '--outdir', mailDir, '--mechanisms', 'none'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const port = await new Promise((resolve, reject) => {
    child.once('exit', (code) => reject(new Error(`the SMTP server exited with ${code}`)));
    createInterface({ input: child.stdout }).once('line', (line) => resolve(Number(line)));
  });
  after(() => child.kill());
  return { port, mailDir };
}

async function submit(page) {
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('button[type=submit]')]);
}

test('new users: a password now, or an e-mailed link to set one', async (t) => {
  await tool('create-user', 'taken@example.test', '--password', PASSWORD);
  const session = await signIn(t, server.admin);
  const { page } = session;

  // Without SMTP there is no choice: the password is checked against the policy.
  await page.goto(server.url('/admin/users?page=1&query=new'));
  await page.click('[data-add-user]');
  await page.waitForURL((url) => url.pathname === '/admin/users/new');
  assert.equal(await page.locator('input[name=setPasswordType]').count(), 0);
  for (const [email, password, message] of [
    ['', PASSWORD, /^The email address cannot be empty\.$/],
    ['  TAKEN@Example.test ', PASSWORD, /^The email address is already in use\.$/],
    ['new.one@example.test', 'abc', /./],
  ]) {
    await page.fill('#email', email);
    await page.fill('#givenName', 'Nina');
    await page.fill('#password', password);
    await submit(page);
    assert.match(await page.locator('[data-form-error]').innerText(), message);
    assert.equal(await page.inputValue('#email'), email.trim()); // an e-mail field drops blanks
    assert.equal(await page.inputValue('#givenName'), 'Nina');
    assert.equal(await page.inputValue('#password'), '');
  }
  await page.fill('#email', ' New.One@Example.test ');
  await page.fill('#password', PASSWORD);
  await submit(page);
  await page.waitForSelector('#modalDialog[open]');
  assert.match(await page.locator('#modalDialog').innerText(), /User created successfully/);
  const url = new URL(page.url());
  assert.match(url.pathname, /^\/admin\/users\/\d+\/details$/);
  assert.equal(url.search, '?page=1&query=new');
  await signIn(t, { email: 'new.one@example.test', password: PASSWORD }, '/account', (p) => p.startsWith('/account'));

  // With SMTP on, "email" sends a link; the new user sets a password through it.
  const { port, mailDir } = await startSmtp();
  await tool('set-registration', String(port));
  await page.goto(server.url('/admin/users/new'));
  assert.ok(await page.isChecked('#setPasswordTypeNow'));
  await page.fill('#email', 'linked@example.test');
  await page.fill('#givenName', 'Lina');
  await page.check('#setPasswordTypeEmail');
  await submit(page);
  await page.waitForSelector('#modalDialog[open]');
  for (let i = 0; i < 200 && !readdirSync(mailDir).includes('1.json'); i++) await delay(50);
  const mail = JSON.parse(readFileSync(path.join(mailDir, '1.json'), 'utf8'));
  assert.match(mail.headers.Subject, / - create a password for your new account$/);
  const link = /href="([^"]+)"/.exec(mail.body)[1].replaceAll('&amp;', '&');
  assert.equal(new URL(link).pathname, '/reset-password');
  assert.equal(new URL(link).searchParams.get('email'), 'linked@example.test');

  const linked = await newSession(browser);
  t.after(() => linked.close());
  await linked.page.goto(link);
  await linked.page.fill('#password', PASSWORD);
  await linked.page.fill('#passwordConfirmation', PASSWORD);
  await submit(linked.page);
  await signIn(t, { email: 'linked@example.test', password: PASSWORD }, '/account', (p) => p.startsWith('/account'));

  assert.deepEqual(session.blocked, []);
  assert.deepEqual(session.pageErrors, []);
});
