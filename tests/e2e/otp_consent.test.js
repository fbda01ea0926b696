// Two-step sign-in in a real browser: a level-3 request enrols the user with the secret shown on
// the page (the test computes the TOTP codes itself), a later level-2 request asks the enrolled
// user for a code, and a client that requires consent shows its page; each authorization ends
// with a code at the client's redirect URI.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { after, test } from 'node:test';

import { closeBrowser, launchBrowser, newSession } from './lib/browser.js';
import { startSqliteFileServer } from './lib/server.js';
import { testTool } from './lib/testtool.js';
import { totp, unusedTotp } from './lib/totp.js';

const { database, server } = await startSqliteFileServer('otp-consent', 'quillora-e2e-otp-');
const browser = await launchBrowser();
after(() => closeBrowser(browser));

const redirectUri = 'http://127.0.0.1:9/callback';
function createClient(clientId, ...options) {
  return testTool(database, ['create-client', clientId, '--redirect-uri', redirectUri, ...options]);
}
await createClient('otp-e2e-client', '--acr-level', 'urn:quillora:pwd:otp_ifpossible');
await createClient('consent-e2e-client', '--acr-level', 'urn:quillora:pwd:otp_ifpossible', '--consent-required');

test('the TOTP helper matches the RFC 6238 test vector', () => {
  // Secret "12345678901234567890"; the RFC lists 8 digits, 94287082, at T = 59.
  assert.equal(totp('GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ', 59), '287082');
});

function authorizeUrl(clientId, { acrValues, scope = 'openid email', state }) {
  const verifier = randomBytes(32).toString('base64url');
  const url = new URL(server.url('/auth/authorize'));
  const params = {
    client_id: clientId,
    redirect_uri: redirectUri,
    response_type: 'code',
    code_challenge_method: 'S256',
    code_challenge: createHash('sha256').update(verifier).digest('base64url'),
    scope,
    state,
    nonce: randomBytes(8).toString('hex'),
  };
  if (acrValues) params.acr_values = acrValues;
  url.search = new URLSearchParams(params).toString();
  return url.href;
}

async function signInWithPassword(page) {
  await page.fill('#email', server.admin.email);
  await page.fill('#password', server.admin.password);
  await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
  assert.equal(new URL(page.url()).pathname, '/auth/otp');
}

let secret;

test('a level-3 request enrols the user and ends with a code', async (t) => {
  const session = await newSession(browser);
  t.after(() => session.close());
  const { page } = session;
  const state = randomBytes(8).toString('hex');
  await page.goto(authorizeUrl('otp-e2e-client', { acrValues: 'urn:quillora:pwd:otp_mandatory', state }));
  await signInWithPassword(page);

  assert.match(await page.title(), /Two-step verification setup$/);
  secret = (await page.locator('#secret-key').innerText()).trim();
  assert.match(secret, /^[A-Z2-7]{32}$/);
  const qr = page.locator('img[alt^="QR code"]');
  assert.match(await qr.getAttribute('src'), /^data:image\/png;base64,/);
  assert.equal(await qr.evaluate((img) => img.naturalWidth), 180);
  await session.screenshot('otp-enrolment');

  // A wrong code first: the page says so and keeps the same secret.
  await page.fill('#otp', '000000' === totp(secret) ? '111111' : '000000');
  await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
  assert.match(await page.locator('[role=alert]').innerText(), /Incorrect OTP Code\./);
  assert.equal((await page.locator('#secret-key').innerText()).trim(), secret);

  const callback = await session.catchCallback(redirectUri);
  await page.fill('#otp', await unusedTotp(secret));
  await page.click('button[type=submit]');
  const url = await callback.received;
  assert.match(url.searchParams.get('code'), /^[0-9a-f]{32}[^\s]{96}$/);
  assert.equal(url.searchParams.get('state'), state);
  assert.deepEqual(session.blocked, []);
  assert.deepEqual(session.pageErrors, []);
});

test('a later level-2 request asks the enrolled user for a code', async (t) => {
  assert.ok(secret, 'the enrolment test ran first');
  const session = await newSession(browser);
  t.after(() => session.close());
  const { page } = session;
  const state = randomBytes(8).toString('hex');
  await page.goto(authorizeUrl('otp-e2e-client', { state }));
  await signInWithPassword(page);
  assert.match(await page.title(), /Two-step verification$/);
  assert.equal(await page.locator('#secret-key').count(), 0);

  const callback = await session.catchCallback(redirectUri);
  await page.fill('#otp', ` ${await unusedTotp(secret)} `);
  await page.click('button[type=submit]');
  const url = await callback.received;
  assert.equal(url.searchParams.get('code').length, 128);
  assert.equal(url.searchParams.get('state'), state);
  assert.deepEqual(session.blocked, []);
});

test('the consent page asks per scope and posts the code by form_post', async (t) => {
  assert.ok(secret, 'the enrolment test ran first');
  const session = await newSession(browser);
  t.after(() => session.close());
  const { page } = session;
  const state = randomBytes(8).toString('hex');
  const url = new URL(authorizeUrl('consent-e2e-client', { scope: 'openid email profile', state }));
  url.searchParams.set('response_mode', 'form_post');
  await page.goto(url.href);
  await signInWithPassword(page);
  await page.fill('#otp', await unusedTotp(secret));
  await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);

  assert.equal(new URL(page.url()).pathname, '/auth/consent');
  assert.match(await page.title(), /- Consent$/);
  const rows = await page.locator('input[type=checkbox]').evaluateAll((boxes) =>
    boxes.map((box) => [box.name, box.checked]),
  );
  assert.deepEqual(rows, [
    ['consent0', true],
    ['consent1', true],
    ['consent2', true],
  ]);
  await session.screenshot('consent');
  await page.uncheck('#consent2');

  const callback = await session.catchCallback(redirectUri);
  await page.click('button[name=btnSubmit]');
  const request = await callback.received;
  assert.equal(request.method, 'POST');
  const form = new URLSearchParams(await request.text());
  assert.equal(form.get('code').length, 128);
  assert.equal(form.get('state'), state);
  assert.deepEqual(session.blocked, []);
  assert.deepEqual(session.pageErrors, []);
});
