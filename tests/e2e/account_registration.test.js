// Registration and the forgotten password in a real browser, through the e-mails that a real
// SMTP server on loopback receives: register, follow the activation link, sign in; ask for a
// reset link, set a new password with it, sign in with the new one while the old one fails.
// Used links are refused, and with the access log on no live code reaches the server's output.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { after, test } from 'node:test';
import { setTimeout as delay } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';

import { closeBrowser, launchBrowser, newSession } from './lib/browser.js';
import { startServer } from './lib/server.js';
import { testTool } from './lib/testtool.js';

const dbDir = mkdtempSync(path.join(os.tmpdir(), 'quillora-e2e-registration-'));
after(() => rmSync(dbDir, { recursive: true, force: true }));
const database = { type: 'sqlite', file: path.join(dbDir, 'quillora.db') };

// The test SMTP server prints its port and writes each message it accepts to mailDir/<n>.json.
const smtpScript = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../support/smtp_server.py');
const mailDir = path.join(dbDir, 'mail');
const smtp = await (async () => {
  mkdirSync(mailDir);
  const child = spawn('/usr/bin/python3', [smtpScript, '--outdir', mailDir, '--mechanisms', 'none'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const port = await new Promise((resolve, reject) => {
    child.once('exit', (code) => reject(new Error(`the SMTP server exited with ${code}`)));
    createInterface({ input: child.stdout }).once('line', (line) => resolve(Number(line)));
  });
  return { child, port };
})();
after(() => smtp.child.kill());

const server = await startServer({
  name: 'registration',
  database,
  env: { QUILLORA_LOGGER_ROUTER_HTTPREQUESTS_ENABLED: 'true' },
});
after(() => server.stop());
await testTool(database, ['set-registration', String(smtp.port)]);

const browser = await launchBrowser();
after(() => closeBrowser(browser));

const pathOf = (url) => new URL(url).pathname;
const password = 'Fresh-passw0rd-1';
// Every link the server mailed, so that the last test can look for their codes in its output.
const mailedLinks = [];

// The next message the SMTP server accepts (messages are numbered from 1).
let mailsRead = 0;
async function nextMail() {
  const file = `${mailsRead + 1}.json`;
  for (let i = 0; i < 200 && !readdirSync(mailDir).includes(file); i++) await delay(50);
  mailsRead += 1;
  const mail = JSON.parse(readFileSync(path.join(mailDir, file), 'utf8'));
  const link = /href="([^"]+)"/.exec(mail.body)?.[1]?.replaceAll('&amp;', '&');
  if (link) mailedLinks.push(link);
  return { ...mail, link };
}

async function submit(page) {
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('button[type=submit]')]);
}

// Signs in on the password page the account area sends a new browser to.
async function signIn(page, email, secret) {
  await page.goto(server.url('/account/profile'));
  assert.equal(pathOf(page.url()), '/auth/pwd');
  await page.fill('#email', email);
  await page.fill('#password', secret);
  await submit(page);
}

async function withSession(t, fn) {
  const session = await newSession(browser);
  t.after(() => session.close());
  await fn(session.page, session);
  assert.deepEqual(session.pageErrors, []);
}

test('register from the sign-in page, activate by the e-mailed link, then sign in', async (t) => {
  const email = 'new+reader@example.test';
  await withSession(t, async (page, session) => {
    await page.goto(server.url('/account/profile'));
    await Promise.all([page.waitForNavigation(), page.click('a[href="/account/register"]')]);
    assert.equal(pathOf(page.url()), '/account/register');

    // A refusal keeps the address typed.
    await page.fill('#email', 'New+Reader@Example.test');
    await page.fill('#password', password);
    await page.fill('#passwordConfirmation', `${password}x`);
    await submit(page);
    assert.equal(
      (await page.locator('[role=alert]').innerText()).trim(),
      'The password confirmation does not match the password.',
    );
    assert.equal(await page.inputValue('#email'), 'New+Reader@Example.test');

    await page.fill('#password', password);
    await page.fill('#passwordConfirmation', password);
    await submit(page);
    assert.equal(await page.locator('#activationEmail').innerText(), email);
    await session.screenshot('registration-activation-sent');

    const mail = await nextMail();
    assert.deepEqual(mail.rcpt_tos, [email]);
    assert.equal(mail.headers.Subject, 'Activate your account');
    const link = new URL(mail.link);
    assert.equal(link.origin, server.baseUrl);
    assert.equal(link.pathname, '/account/activate');
    assert.equal(link.searchParams.get('email'), email);
    assert.match(link.searchParams.get('code'), /^[-_.0-9a-zA-Z]{32}$/);
    assert.equal(await testTool(database, ['count', 'users']), '1');

    await page.goto(mail.link);
    assert.equal((await page.locator('[role=status]').innerText()).trim(), 'Your account is ready. You can now sign in.');
    // Used once, the link is refused.
    const again = await server.fetch(`${link.pathname}${link.search}`);
    assert.equal(again.status, 500);
    assert.equal(await testTool(database, ['count', 'users', 'pre_registrations']), '2\n0');
  });

  await withSession(t, async (page) => {
    await signIn(page, email, password);
    await page.waitForURL((url) => url.pathname === '/account/profile', { timeout: 15_000 });
  });
});

test('forgot password: the e-mailed link sets a new password once; the old one stops working', async (t) => {
  const email = 'reader@example.test';
  const oldPassword = 'Old-passw0rd-22';
  const newPassword = 'New-passw0rd-33';
  await testTool(database, ['create-user', email, '--password', oldPassword, '--given-name', 'Rita', '--family-name', 'Reader', '--permission', 'authserver:manage-account']);

  let link;
  await withSession(t, async (page, session) => {
    await page.goto(server.url('/account/profile'));
    await Promise.all([page.waitForNavigation(), page.click('a[href="/forgot-password"]')]);
    await page.fill('#email', email);
    await submit(page);
    const sent = (await page.locator('[role=status]').innerText()).trim();
    assert.match(sent, /^If an account exists for this address/);

    // An unknown address is told the same, and no mail goes out for it.
    await page.goto(server.url('/forgot-password'));
    await page.fill('#email', 'nobody@example.test');
    await submit(page);
    assert.equal((await page.locator('[role=status]').innerText()).trim(), sent);

    const mail = await nextMail();
    assert.deepEqual(mail.rcpt_tos, [email]);
    assert.equal(mail.headers.Subject, 'Password reset');
    assert.match(mail.body, /Hello Rita Reader,/);
    link = mail.link;

    // A second request within 90 seconds must wait.
    await page.goto(server.url('/forgot-password'));
    await page.fill('#email', email);
    await submit(page);
    assert.match(
      (await page.locator('[role=alert]').innerText()).trim(),
      /^A request to send a password reset link was made recently\. Please wait for \d+ seconds before requesting another one$/,
    );

    await page.goto(link);
    await page.fill('#password', newPassword);
    await page.fill('#passwordConfirmation', newPassword);
    await submit(page);
    assert.equal(pathOf(page.url()), '/reset-password');
    assert.equal((await page.locator('[role=status]').innerText()).trim(), 'Your password has been reset.');
    await session.screenshot('registration-password-reset');
  });
  assert.equal(readdirSync(mailDir).length, mailsRead);

  // Used once, the link neither opens nor sets a password.
  const url = new URL(link);
  assert.equal((await server.fetch(`${url.pathname}${url.search}`)).status, 500);

  await withSession(t, async (page) => {
    await signIn(page, email, oldPassword);
    assert.equal(pathOf(page.url()), '/auth/pwd');
    assert.equal((await page.locator('[role=alert]').innerText()).trim(), 'Authentication failed.');
    await page.fill('#email', email);
    await page.fill('#password', newPassword);
    await submit(page);
    await page.waitForURL((url) => url.pathname === '/account/profile', { timeout: 15_000 });
  });
});

test('with the access log on, no mailed code appears in the server output', async () => {
  assert.ok(mailedLinks.length >= 2);
  const output = server.log();
  assert.match(output, /"GET http:\/\/127\.0\.0\.1:\d+\/account\/activate\?email=new%2Breader%40example\.test&code=\*\*\* HTTP\/1\.1"/);
  assert.match(output, /\/reset-password\?email=reader%40example\.test&code=\*\*\* HTTP\/1\.1"/);
  for (const link of mailedLinks) {
    const code = new URL(link).searchParams.get('code');
    assert.equal(output.includes(code), false, `the code of ${link} is in the server output`);
  }
});
