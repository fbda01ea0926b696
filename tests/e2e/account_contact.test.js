// The account area's e-mail and phone pages in a real browser: a user changes the address, the
// verification mail reaches a real SMTP server on loopback and its link verifies the address;
// the phone code goes through the real SMS sender to a local stub of the provider's API and
// verifies the number; the next id token, read by openid-client, says both are verified. The
// pages' refusals show their messages with what was typed.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { closeBrowser, launchBrowser, newSession } from './lib/browser.js';
import { startCallbackServer } from './lib/callback.js';
import { authorizationRequest, discover, redeemCode } from './lib/oidc.js';
import { startServer } from './lib/server.js';
import { testTool } from './lib/testtool.js';

// A file, so that the test tool and the server see the same database.
const dir = mkdtempSync(path.join(os.tmpdir(), 'quillora-e2e-contact-'));
after(() => rmSync(dir, { recursive: true, force: true }));
const database = { type: 'sqlite', file: path.join(dir, 'quillora.db') };
const support = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../support');

// Starts a helper script that prints its port first and writes what it receives to outDir.
async function startHelper(script, outDir, args = []) {
  mkdirSync(outDir);
  // Debian's interpreter, which has python3-aiosmtpd.
  const child = spawn('/usr/bin/python3', [path.join(support, script), '--outdir', outDir, ...args], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const port = await new Promise((resolve, reject) => {
    child.once('exit', (code) => reject(new Error(`${script} exited with ${code}`)));
    createInterface({ input: child.stdout }).once('line', (line) => resolve(Number(line)));
  });
  after(() => child.kill());
  return { port, outDir };
}
const smtp = await startHelper('smtp_server.py', path.join(dir, 'mail'), ['--mechanisms', 'none']);
const sms = await startHelper('sms_stub.py', path.join(dir, 'sms'), ['--user', 'AC-e2e', '--password', 'sms-token']);

const server = await startServer({
  name: 'account-contact',
  database,
  env: { QUILLORA_SMS_TWILIO_APIBASE: `http://127.0.0.1:${sms.port}` },
});
after(() => server.stop());
const browser = await launchBrowser();
after(() => closeBrowser(browser));

const callbacks = await startCallbackServer();
after(() => callbacks.close());
const redirectUri = callbacks.url('/callback');
await testTool(database, ['create-client', 'contact-rp', '--redirect-uri', redirectUri]);
const user = { email: 'carol@quillora.test', password: 'Carol-Pw-7781!' };
await testTool(database, [
  'create-user',
  user.email,
  '--password',
  user.password,
  '--permission',
  'authserver:manage-account',
]);

const pathOf = (url) => new URL(url).pathname;

async function submit(page) {
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('button[type=submit]')]);
}

// The n-th message a helper received, once it is there.
async function received(helper, n) {
  const file = path.join(helper.outDir, `${n}.json`);
  for (let i = 0; i < 200 && !existsSync(file); i++) await new Promise((r) => setTimeout(r, 50));
  assert.ok(existsSync(file), `message ${n} in ${helper.outDir}`);
  return JSON.parse(readFileSync(file, 'utf8'));
}

async function signIn(page, path, credentials) {
  await page.goto(server.url(path));
  assert.equal(pathOf(page.url()), '/auth/pwd');
  await page.fill('#email', credentials.email);
  await page.fill('#password', credentials.password);
  await page.click('button[type=submit]');
  await page.waitForURL((url) => url.pathname === path, { timeout: 15_000 });
}

// The administrator turns on SMTP delivery to the test server and the SMS provider.
before(async () => {
  const session = await newSession(browser);
  const { page } = session;
  await signIn(page, '/admin/settings/email', server.admin);
  await page.check('#smtpEnabled');
  await page.fill('#hostOrIP', '127.0.0.1');
  await page.fill('#port', String(smtp.port));
  await page.selectOption('#smtpEncryption', 'none');
  await page.fill('#fromName', 'Quillora');
  await page.fill('#fromEmail', 'noreply@example.test');
  await submit(page);
  assert.equal(await page.locator('[role=alert]').count(), 0);

  await page.goto(server.url('/admin/settings/sms'));
  await page.check('#providerTwilio');
  await page.fill('#twilioAccountSID', 'AC-e2e');
  await page.fill('#twilioAuthToken', 'sms-token');
  await page.fill('#twilioFrom', '+15555555555');
  await submit(page);
  assert.equal(await page.locator('[role=alert]').count(), 0);
  await session.close();
});

test('the address changes, its link verifies it, the phone code verifies the number', async (t) => {
  const session = await newSession(browser);
  t.after(() => session.close());
  const { page } = session;
  const dialogs = [];
  page.on('dialog', (dialog) => {
    dialogs.push(dialog.message());
    dialog.dismiss().catch(() => {});
  });
  await signIn(page, '/account/email', user);
  assert.equal(await page.inputValue('#email'), user.email);

  // Refusals keep what was typed.
  for (const [email, confirmation, message] of [
    ['carol.new@quillora.test', 'carol.other@quillora.test', 'The email and email confirmation entries must be identical.'],
    [server.admin.email, server.admin.email, 'Apologies, but this email address is already registered.'],
    [`${'c'.repeat(48)}@quillora.test`, `${'c'.repeat(48)}@quillora.test`, 'The email address cannot exceed a maximum length of 60 characters.'],
  ]) {
    await page.goto(server.url('/account/email'));
    // A hand-made post: the fields' maxlength would cut what is typed.
    await page.evaluate(() => document.querySelectorAll('input').forEach((i) => i.removeAttribute('maxlength')));
    await page.fill('#email', email);
    await page.fill('#emailConfirmation', confirmation);
    await submit(page);
    assert.equal((await page.locator('[role=alert]').innerText()).trim(), message);
    assert.equal(await page.inputValue('#email'), email);
    assert.equal(await page.locator('#btnSendVerification').count(), 0);
  }

  await page.goto(server.url('/account/email'));
  await page.fill('#email', '  Carol.New@Quillora.TEST ');
  await page.fill('#emailConfirmation', 'carol.new@quillora.test');
  await submit(page);
  assert.equal(pathOf(page.url()), '/account/email');
  assert.equal((await page.locator('[role=status]').innerText()).trim(), 'Your email address was saved.');
  assert.equal(await page.inputValue('#email'), 'carol.new@quillora.test');
  assert.equal(await page.locator('#emailNotVerifiedBadge').count(), 1);

  await page.click('#btnSendVerification');
  await page.locator('#modalDialog[open]').waitFor();
  assert.match(await page.locator('#modalDialog [data-modal-message]').innerText(), /carol\.new@quillora\.test/);
  const mail = await received(smtp, 1);
  assert.deepEqual(mail.rcpt_tos, ['carol.new@quillora.test']);
  assert.equal(mail.headers.Subject, 'Email verification');
  const link = mail.body.match(/href="([^"]+)"/)[1];
  assert.ok(link.startsWith(server.url('/account/email-verify?code=')), link);

  // Asking again at once is refused with the wait.
  await page.click('#modalDialog [data-modal-first]');
  await page.click('#btnSendVerification');
  await page.locator('#modalDialog[open]').waitFor();
  assert.match(await page.locator('#modalDialog [data-modal-message]').innerText(), /ask for another one in/);
  assert.equal(existsSync(path.join(smtp.outDir, '2.json')), false);

  await page.goto(link);
  assert.equal(pathOf(page.url()), '/account/email');
  assert.equal(await page.locator('#emailVerifiedBadge').count(), 1);
  // Used once: the link now shows the invalid-or-expired page.
  await page.goto(link);
  assert.match(await page.locator('#verificationInvalid').innerText(), /invalid or has expired/);

  // The phone: refusals, then a number that is saved and verified by its code.
  await page.goto(server.url('/account/phone'));
  assert.equal(await page.locator('#btnSendVerification').count(), 0);
  for (const [country, number, message] of [
    ['', '555 123-4567', 'You must select a country for your phone number.'],
    ['+44', '7700 CALL', 'Please enter a valid number. Phone numbers can contain only digits, and may include single spaces or hyphens as separators.'],
  ]) {
    await page.goto(server.url('/account/phone'));
    await page.selectOption('#phoneCountry', country);
    await page.fill('#phoneNumber', number);
    await submit(page);
    assert.equal((await page.locator('[role=alert]').innerText()).trim(), message);
    assert.equal(await page.inputValue('#phoneNumber'), number);
  }
  await page.goto(server.url('/account/phone'));
  await page.selectOption('#phoneCountry', '+44');
  await page.fill('#phoneNumber', '7700 900123');
  await submit(page);
  assert.equal((await page.locator('[role=status]').innerText()).trim(), 'Your phone number was saved.');
  assert.equal(await page.inputValue('#phoneCountry'), '+44');
  assert.equal(await page.locator('#phoneNotVerifiedBadge').count(), 1);

  await Promise.all([page.waitForURL((url) => url.pathname === '/account/phone-verify'), page.click('#btnSendVerification')]);
  const message = await received(sms, 1);
  assert.equal(message.account, 'AC-e2e');
  assert.equal(message.form.To, '+44 7700 900123');
  assert.equal(message.form.From, '+15555555555');
  const code = message.form.Body.match(/^Your verification code is ([0-9]{6})$/)[1];

  await page.fill('#code', code === '000000' ? '111111' : '000000');
  await submit(page);
  assert.match(await page.locator('[role=alert]').innerText(), /either invalid or has expired/);
  await page.fill('#code', code);
  await submit(page);
  assert.equal(pathOf(page.url()), '/account/phone');
  assert.equal(await page.locator('#phoneVerifiedBadge').count(), 1);
  assert.equal(await page.locator('#btnSendVerification').count(), 0);
  assert.deepEqual(dialogs, []);

  // The next id token carries both.
  const rp = await discover(server.url(''), { clientId: 'contact-rp' });
  const request = await authorizationRequest(rp, { redirectUri, scope: 'openid email phone' });
  const callback = callbacks.expect(redirectUri);
  await page.goto(request.url.href);
  const tokens = await redeemCode(rp, await callback, request);
  const claims = tokens.claims();
  assert.equal(claims.email, 'carol.new@quillora.test');
  assert.equal(claims.email_verified, true);
  assert.equal(claims.phone_number, '+44 7700 900123');
  assert.equal(claims.phone_number_verified, true);
});
