// The account area's security pages in a real browser: a password change takes effect at the
// next sign-in, enrolling a one-time password makes a level-3 authorization ask for a code and
// removing it needs the password, revoking a consent makes the client ask again, and ending a
// session from one browser signs the other one out.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { after, test } from 'node:test';

import { closeBrowser, launchBrowser, newSession } from './lib/browser.js';
import { startCallbackServer } from './lib/callback.js';
import { startSqliteFileServer } from './lib/server.js';
import { testTool } from './lib/testtool.js';
import { totp, unusedTotp } from './lib/totp.js';

const { database, server } = await startSqliteFileServer('account-security', 'quillora-e2e-account-security-');
const browser = await launchBrowser();
after(() => closeBrowser(browser));
const callbacks = await startCallbackServer();
after(() => callbacks.close());

const redirectUri = callbacks.url('/callback');
const email = 'grace@example.test';
let password = 'first-Passw0rd';
await testTool(database, [
  'create-user', email, '--password', password, '--given-name', 'Grace',
  '--permission', 'authserver:manage-account',
]);
await testTool(database, ['create-client', 'security-e2e-client', '--redirect-uri', redirectUri,
  '--acr-level', 'urn:quillora:pwd']);
await testTool(database, ['create-client', 'consent-e2e-client', '--redirect-uri', redirectUri,
  '--acr-level', 'urn:quillora:pwd', '--consent-required']);

const pathOf = (url) => new URL(url).pathname;
const firefox = 'Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0';

function authorizeUrl(clientId, { acrValues, scope = 'openid email' } = {}) {
  const verifier = randomBytes(32).toString('base64url');
  const url = new URL(server.url('/auth/authorize'));
  const params = {
    client_id: clientId,
    redirect_uri: redirectUri,
    response_type: 'code',
    code_challenge_method: 'S256',
    code_challenge: createHash('sha256').update(verifier).digest('base64url'),
    scope,
    state: randomBytes(8).toString('hex'),
    nonce: randomBytes(8).toString('hex'),
  };
  if (acrValues) params.acr_values = acrValues;
  url.search = new URLSearchParams(params).toString();
  return url.href;
}

// Fills the password form and waits for the page that answers it.
async function submitPassword(page, secret = password) {
  await page.fill('#email', email);
  await page.fill('#password', secret);
  await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
}

// Posts the page's form and waits for the page that answers (the same URL, or where the
// redirect leads).
async function submit(page, selector = 'button[type=submit]') {
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click(selector)]);
}

// Opens an account page, signing in through the account area's own sign-in when asked.
async function openAccountPage(page, path) {
  await page.goto(server.url(path));
  if (pathOf(page.url()) === '/auth/pwd') {
    await submitPassword(page);
    await page.waitForURL((url) => url.pathname === path, { timeout: 15_000 });
  }
  assert.equal(pathOf(page.url()), path);
}

// Confirms the page's yes/no dialog and waits for the reload that follows the script's call.
async function confirmAndReload(page) {
  const dialog = page.locator('#confirmDialog');
  await dialog.waitFor({ state: 'visible' });
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), dialog.locator('[data-modal-first]').click()]);
}

test('after a password change the old password fails and the new one signs in', async (t) => {
  const session = await newSession(browser);
  t.after(() => session.close());
  const { page } = session;
  await openAccountPage(page, '/account/change-password');

  await page.fill('#currentPassword', 'not-my-password');
  await page.fill('#newPassword', 'second-Passw0rd');
  await page.fill('#newPasswordConfirmation', 'second-Passw0rd');
  await submit(page);
  assert.equal(
    (await page.locator('[role=alert]').textContent()).trim(),
    'Authentication failed. Check your current password and try again.',
  );

  await page.fill('#currentPassword', password);
  await page.fill('#newPassword', 'second-Passw0rd');
  await page.fill('#newPasswordConfirmation', 'second-Passw0rd');
  await submit(page);
  assert.equal((await page.locator('[role=status]').textContent()).trim(), 'Your password was changed.');
  const oldPassword = password;
  password = 'second-Passw0rd';
  await session.screenshot('account-change-password');

  const fresh = await newSession(browser);
  t.after(() => fresh.close());
  await fresh.page.goto(server.url('/account/profile'));
  await submitPassword(fresh.page, oldPassword);
  assert.equal(pathOf(fresh.page.url()), '/auth/pwd');
  assert.equal(await fresh.page.locator('[role=alert]').count(), 1);
  await submitPassword(fresh.page);
  await fresh.page.waitForURL((url) => url.pathname === '/account/profile', { timeout: 15_000 });
  assert.deepEqual(session.pageErrors, []);
});

test('an enrolled one-time password is asked at level 3, and removing it needs the password', async (t) => {
  const session = await newSession(browser);
  t.after(() => session.close());
  const { page } = session;
  await openAccountPage(page, '/account/otp');
  assert.equal((await page.locator('[data-otp-state]').textContent()).trim(), 'Off');
  const secret = (await page.locator('#secret-key').innerText()).trim();
  assert.match(secret, /^[A-Z2-7]{32}$/);
  const qr = page.locator('img[alt^="QR code"]');
  assert.equal(await qr.evaluate((img) => img.naturalWidth), 180);

  // A wrong code keeps the same secret on the page.
  await page.fill('#password', password);
  await page.fill('#otp', totp(secret) === '000000' ? '111111' : '000000');
  await submit(page);
  assert.match(await page.locator('[role=alert]').innerText(), /Incorrect OTP Code\./);
  assert.equal((await page.locator('#secret-key').innerText()).trim(), secret);

  await page.fill('#password', password);
  await page.fill('#otp', await unusedTotp(secret));
  await submit(page);
  assert.equal(pathOf(page.url()), '/account/otp');
  assert.equal((await page.locator('[data-otp-state]').textContent()).trim(), 'On');
  await session.screenshot('account-otp-enrolled');

  // A level-3 authorization in another browser now asks for the code, not for an enrolment.
  const other = await newSession(browser, { userAgent: firefox });
  t.after(() => other.close());
  await other.page.goto(authorizeUrl('security-e2e-client', { acrValues: 'urn:quillora:pwd:otp_mandatory' }));
  await submitPassword(other.page);
  assert.equal(pathOf(other.page.url()), '/auth/otp');
  assert.match(await other.page.title(), /Two-step verification$/);
  assert.equal(await other.page.locator('#secret-key').count(), 0);
  const callback = callbacks.expect(redirectUri);
  await other.page.fill('#otp', await unusedTotp(secret));
  await other.page.click('button[type=submit]');
  const url = await callback;
  assert.equal(url.searchParams.get('code').length, 128);

  // Removal: a wrong password is refused, the right one turns the code off.
  await page.fill('#password', 'not-my-password');
  await submit(page);
  assert.equal(
    (await page.locator('[role=alert]').textContent()).trim(),
    'Authentication failed. Check your password and try again.',
  );
  assert.equal((await page.locator('[data-otp-state]').textContent()).trim(), 'On');
  await page.fill('#password', password);
  await submit(page);
  assert.equal(pathOf(page.url()), '/account/otp');
  assert.equal((await page.locator('[data-otp-state]').textContent()).trim(), 'Off');
  assert.deepEqual(session.pageErrors, []);
});

test('revoking a consent makes the next authorization ask for consent again', async (t) => {
  const session = await newSession(browser);
  t.after(() => session.close());
  const { page } = session;
  await openAccountPage(page, '/account/manage-consents');

  // The first authorization asks; consenting ends with a code.
  await page.goto(authorizeUrl('consent-e2e-client', { scope: 'openid email' }));
  assert.equal(pathOf(page.url()), '/auth/consent');
  let callback = callbacks.expect(redirectUri);
  await page.click('button[name=btnSubmit]');
  assert.ok((await callback).searchParams.get('code'));

  // The next one does not ask.
  callback = callbacks.expect(redirectUri);
  await page.goto(authorizeUrl('consent-e2e-client', { scope: 'openid email' }));
  assert.ok((await callback).searchParams.get('code'));

  await openAccountPage(page, '/account/manage-consents');
  const row = page.locator('tr[data-consent-client="consent-e2e-client"]');
  assert.equal(await row.count(), 1);
  assert.match(await row.textContent(), /openid email/);
  await session.screenshot('account-consents');
  await row.locator('[data-revoke-consent]').click();
  await confirmAndReload(page);
  assert.equal(await page.locator('tr[data-consent-client]').count(), 0);

  await page.goto(authorizeUrl('consent-e2e-client', { scope: 'openid email' }));
  assert.equal(pathOf(page.url()), '/auth/consent');
  assert.deepEqual(session.pageErrors, []);
});

test('ending another session signs that browser out', async (t) => {
  const mine = await newSession(browser);
  t.after(() => mine.close());
  // Another device: a session from the same device description and address would replace
  // this one at sign-in.
  const theirs = await newSession(browser, { userAgent: firefox });
  t.after(() => theirs.close());
  await openAccountPage(mine.page, '/account/sessions');
  await openAccountPage(theirs.page, '/account/profile');

  await mine.page.reload();
  const rows = mine.page.locator('tr[data-user-session-id]');
  assert.ok((await rows.count()) >= 2, 'both browsers are listed');
  const current = mine.page.locator('tr[data-current-session]');
  assert.equal(await current.count(), 1);
  assert.match(await current.textContent(), /This browser/);
  assert.match(await current.textContent(), /system-website/);
  const other = mine.page.locator('tr[data-user-session-id]:not([data-current-session])', { hasText: 'Firefox' });
  assert.equal(await other.count(), 1);
  await mine.screenshot('account-sessions');
  await other.locator('[data-end-session]').click();
  await confirmAndReload(mine.page);
  assert.equal(pathOf(mine.page.url()), '/account/sessions');
  assert.equal(await mine.page.locator('tr[data-user-session-id]', { hasText: 'Firefox' }).count(), 0);

  // The other browser's next request finds its session gone and starts a sign-in.
  await theirs.page.goto(server.url('/account/profile'));
  assert.equal(pathOf(theirs.page.url()), '/auth/pwd');
  // This browser is still signed in.
  await mine.page.goto(server.url('/account/profile'));
  assert.equal(pathOf(mine.page.url()), '/account/profile');
  assert.deepEqual(mine.pageErrors, []);
});
