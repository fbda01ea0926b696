// The console's settings pages in a real browser: the administrator signs in once, and each page
// refuses its bad inputs with their messages, saves, and shows the saved notice. A saved theme is
// on the root element of the next page; a saved token lifetime is the next access token's
// exp - iat; the test e-mail reaches a real SMTP server on loopback.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { closeBrowser, launchBrowser, newSession } from './lib/browser.js';
import { freePort, startServer } from './lib/server.js';
import { testTool } from './lib/testtool.js';

// A file, so that the test tool and the server see the same database.
const dbDir = mkdtempSync(path.join(os.tmpdir(), 'quillora-e2e-settings-'));
after(() => rmSync(dbDir, { recursive: true, force: true }));
const database = { type: 'sqlite', file: path.join(dbDir, 'quillora.db') };

// The test SMTP server, started first so that a failed start leaves nothing running: it prints
// its port and writes each message it accepts to outdir/<n>.json.
const smtpScript = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../support/smtp_server.py');
const mailDir = path.join(dbDir, 'mail');
const smtp = await (async () => {
  mkdirSync(mailDir);
  // Debian's interpreter, which has python3-aiosmtpd.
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

const server = await startServer({ name: 'admin-settings', database });
after(() => server.stop());
const browser = await launchBrowser();
after(() => closeBrowser(browser));

const session = await newSession(browser);
after(() => session.close());
const { page } = session;

const pathOf = (url) => new URL(url).pathname;

before(async () => {
  await page.goto(server.url('/admin/settings/general'));
  assert.equal(pathOf(page.url()), '/auth/pwd');
  await page.fill('#email', server.admin.email);
  await page.fill('#password', server.admin.password);
  await page.click('button[type=submit]');
  await page.waitForURL((url) => url.pathname === '/admin/settings/general', { timeout: 15_000 });
});

// Sets the form's fields: a boolean (un)ticks a checkbox or radio; a text fills an input or
// picks the option of a select, adding an option with that value when the page offers none (a
// hand-made post).
async function setFields(fields) {
  for (const [selector, value] of Object.entries(fields)) {
    const field = page.locator(selector);
    if (typeof value === 'boolean') {
      await field.setChecked(value);
    } else if ((await field.evaluate((el) => el.tagName)) === 'SELECT') {
      await field.evaluate((el, v) => {
        if (![...el.options].some((o) => o.value === v)) el.add(new Option(v, v));
        el.value = v;
      }, value);
    } else {
      await field.evaluate((el) => el.removeAttribute('maxlength'));
      await field.fill(value);
    }
  }
}

// Posts the page's form and waits for the page that answers.
async function submit() {
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('button[type=submit]')]);
}

const alertText = async () => (await page.locator('[role=alert]').innerText()).trim();
const statusText = async () => (await page.locator('[role=status]').innerText()).trim();

// Each row: the fields to set, the message, and the fields' values on the page shown again.
async function assertRefusals(pagePath, base, rows) {
  for (const [fields, message, shown = {}] of rows) {
    await page.goto(server.url(pagePath));
    await setFields({ ...base, ...fields });
    await submit();
    const row = `${pagePath} ${JSON.stringify(fields)}`;
    assert.equal(pathOf(page.url()), pagePath, row);
    assert.equal(await alertText(), message, row);
    assert.equal(await page.locator('[role=status]').count(), 0, row);
    for (const [selector, value] of Object.entries({ ...fields, ...shown })) {
      if (typeof value === 'boolean') continue;
      assert.equal(await page.inputValue(selector), value, `${row}: ${selector}`);
    }
  }
}

async function saveAndExpectNotice(pagePath, fields, notice = 'Settings saved successfully') {
  await page.goto(server.url(pagePath));
  await setFields(fields);
  await submit();
  assert.equal(pathOf(page.url()), pagePath);
  assert.equal(await statusText(), notice);
  assert.equal(await page.locator('[role=alert]').count(), 0);
  // The notice is shown once.
  await page.reload();
  assert.equal(await page.locator('[role=status]').count(), 0);
}

test('general settings: refusals, then a save', async () => {
  await page.goto(server.url('/admin/settings/general'));
  const issuer = await page.inputValue('#issuer');
  const invalidIdentifier =
    'Invalid issuer. It must start with a letter, can include letters, numbers, dashes, and underscores, but cannot end with a dash or underscore, or have two consecutive dashes or underscores.';
  await assertRefusals('/admin/settings/general', { '#appName': 'Quillora', '#issuer': issuer }, [
    [{ '#appName': 'x'.repeat(31) }, 'App name is too long. The maximum length is 30 characters.'],
    [{ '#issuer': 'my--issuer' }, invalidIdentifier],
    [{ '#issuer': 'issuer_' }, invalidIdentifier],
    [{ '#issuer': 'ab' }, 'Issuer is too short. The minimum length is 3 characters.'],
    [{ '#issuer': ':no-scheme' }, 'Invalid issuer. Please enter a valid URI.'],
    [{ '#issuer': `https://${'a'.repeat(48)}.test` }, 'Issuer is too long. The maximum length is 60 characters.'],
    [{ '#issuer': 'a'.repeat(61) }, 'Issuer is too long. The maximum length is 60 characters.'],
  ]);

  // Verification without self-registration is stored as off.
  await saveAndExpectNotice('/admin/settings/general', {
    '#appName': '  Settings Test  ',
    '#issuer': issuer,
    '#passwordPolicy': 'medium',
    '#selfRegistrationEnabled': false,
    '#selfRegistrationRequiresEmailVerification': true,
  });
  assert.equal(await page.inputValue('#appName'), 'Settings Test');
  assert.match(await page.title(), /^Settings Test - /);
  assert.equal(await page.inputValue('#passwordPolicy'), 'medium');
  assert.equal(await page.isChecked('#selfRegistrationEnabled'), false);
  assert.equal(await page.isChecked('#selfRegistrationRequiresEmailVerification'), false);

  await saveAndExpectNotice('/admin/settings/general', {
    '#selfRegistrationEnabled': true,
    '#selfRegistrationRequiresEmailVerification': true,
  });
  assert.equal(await page.isChecked('#selfRegistrationRequiresEmailVerification'), true);

  // A policy outside the four is no form error but a failure.
  await page.goto(server.url('/admin/settings/general'));
  await setFields({ '#passwordPolicy': 'extreme' });
  const [response] = await Promise.all([
    page.waitForNavigation({ waitUntil: 'load' }),
    page.click('button[type=submit]'),
  ]);
  assert.equal(response.status(), 500);
  await session.screenshot('admin-settings-general');
});

test('UI theme: a refusal, a preview, and the saved theme on the next page', async () => {
  await assertRefusals('/admin/settings/ui-theme', {}, [
    // The selector has no such option, so it shows the default.
    [{ '#themeSelection': 'Dark' }, 'Invalid theme.', { '#themeSelection': '' }],
  ]);

  await page.goto(server.url('/admin/settings/ui-theme'));
  assert.equal(await page.locator('#themeSelection option').count(), 33);
  await page.selectOption('#themeSelection', 'dracula');
  // The choice is previewed before it is saved.
  assert.equal(await page.getAttribute('html', 'data-theme'), 'dracula');
  await submit();
  assert.equal(await statusText(), 'Settings saved successfully');
  await page.goto(server.url('/admin/settings/tokens'));
  assert.equal(await page.getAttribute('html', 'data-theme'), 'dracula');
  await session.screenshot('admin-settings-ui-theme-dracula');

  // Blanks only: the default theme, no attribute.
  await saveAndExpectNotice('/admin/settings/ui-theme', { '#themeSelection': '   ' });
  assert.equal(await page.getAttribute('html', 'data-theme'), null);
  assert.equal(await page.inputValue('#themeSelection'), '');
});

test('session settings: refusals, then a save', async () => {
  await page.goto(server.url('/admin/settings/sessions'));
  const idle = await page.inputValue('#userSessionIdleTimeoutInSeconds');
  const max = await page.inputValue('#userSessionMaxLifetimeInSeconds');
  const base = { '#userSessionIdleTimeoutInSeconds': '3600', '#userSessionMaxLifetimeInSeconds': '7200' };
  await assertRefusals('/admin/settings/sessions', base, [
    [
      { '#userSessionIdleTimeoutInSeconds': 'abc' },
      'Invalid value for user session - idle timeout in seconds.',
      { '#userSessionIdleTimeoutInSeconds': idle },
    ],
    [
      { '#userSessionMaxLifetimeInSeconds': '7200 ' },
      'Invalid value for user session - max lifetime in seconds.',
      { '#userSessionMaxLifetimeInSeconds': max },
    ],
    [{ '#userSessionIdleTimeoutInSeconds': '0' }, 'User session - idle timeout in seconds must be greater than zero.'],
    [{ '#userSessionMaxLifetimeInSeconds': '-5' }, 'User session - max lifetime in seconds must be greater than zero.'],
    [
      { '#userSessionIdleTimeoutInSeconds': '160000001', '#userSessionMaxLifetimeInSeconds': '160000001' },
      'User session - idle timeout in seconds cannot be greater than 160000000.',
    ],
    [
      { '#userSessionMaxLifetimeInSeconds': '160000001' },
      'User session - max lifetime in seconds cannot be greater than 160000000.',
    ],
    [
      { '#userSessionIdleTimeoutInSeconds': '3600', '#userSessionMaxLifetimeInSeconds': '1800' },
      'User session - the idle timeout cannot be greater than the max lifetime.',
    ],
  ]);

  await saveAndExpectNotice('/admin/settings/sessions', {
    '#userSessionIdleTimeoutInSeconds': '5400',
    '#userSessionMaxLifetimeInSeconds': '160000000',
  });
  assert.equal(await page.inputValue('#userSessionIdleTimeoutInSeconds'), '5400');
  assert.equal(await page.inputValue('#userSessionMaxLifetimeInSeconds'), '160000000');
});

test('token settings: refusals, then the saved lifetime in the next access token', async () => {
  await page.goto(server.url('/admin/settings/tokens'));
  const fields = [
    ['#tokenExpirationInSeconds', 'token expiration in seconds'],
    ['#refreshTokenOfflineIdleTimeoutInSeconds', 'refresh token offline - idle timeout in seconds'],
    ['#refreshTokenOfflineMaxLifetimeInSeconds', 'refresh token offline - max lifetime in seconds'],
  ];
  const stored = {};
  for (const [field] of fields) stored[field] = await page.inputValue(field);
  const base = {
    '#tokenExpirationInSeconds': '300',
    '#refreshTokenOfflineIdleTimeoutInSeconds': '3600',
    '#refreshTokenOfflineMaxLifetimeInSeconds': '160000000',
  };
  const capital = (text) => text[0].toUpperCase() + text.slice(1);
  // Per field: not an integer (the stored value comes back), zero or less, too large.
  const rows = fields.flatMap(([field, name]) => [
    [{ [field]: '1e3' }, `Invalid value for ${name}.`, { [field]: stored[field] }],
    [{ [field]: '0' }, `${capital(name)} must be greater than zero.`],
    [{ [field]: '160000001' }, `${capital(name)} cannot be greater than 160000000.`],
  ]);
  await assertRefusals('/admin/settings/tokens', base, [
    ...rows,
    [
      { '#refreshTokenOfflineIdleTimeoutInSeconds': '7201', '#refreshTokenOfflineMaxLifetimeInSeconds': '7200' },
      'Refresh token offline - idle timeout cannot be greater than max lifetime.',
    ],
  ]);

  await saveAndExpectNotice('/admin/settings/tokens', {
    ...base,
    '#tokenExpirationInSeconds': '1234',
    '#includeOpenIDConnectClaimsInAccessToken': true,
  });
  assert.equal(await page.inputValue('#tokenExpirationInSeconds'), '1234');
  assert.equal(await page.isChecked('#includeOpenIDConnectClaimsInAccessToken'), true);

  // A client of the server's own database asks for a token with its credentials.
  await testTool(database, ['create-resource', 'inventory', '--permission', 'read']);
  await testTool(database, [
    'create-client', 'settings-machine', '--secret', 'Machine-Secret-1234567890', '--client-credentials',
    '--permission', 'inventory:read',
  ]);
  const res = await fetch(server.url('/auth/token'), {
    method: 'POST',
    headers: { 'content-type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({
      grant_type: 'client_credentials',
      client_id: 'settings-machine',
      client_secret: 'Machine-Secret-1234567890',
      scope: 'inventory:read',
    }),
  });
  const body = await res.json();
  assert.equal(res.status, 200, JSON.stringify(body));
  const claims = JSON.parse(Buffer.from(body.access_token.split('.')[1], 'base64url').toString());
  assert.equal(claims.exp - claims.iat, 1234);
  assert.equal(body.expires_in, 1234);
});

test('SMTP settings: refusals, the password never shown, then a save', async () => {
  // With SMTP off the test page says so and offers no form.
  await page.goto(server.url('/admin/settings/email/send-test-email'));
  assert.equal(await page.locator('#smtpDisabled').count(), 1);
  assert.equal(await page.locator('#destinationEmail').count(), 0);

  await page.goto(server.url('/admin/settings/email'));
  assert.equal(await page.inputValue('#port'), '587');
  assert.equal(await page.isDisabled('#hostOrIP'), true);
  assert.match(
    await page.locator('#smtpEncryptionNote').innerText(),
    /None and a user name, the user name and password are sent to the server in clear text/,
  );
  await page.check('#smtpEnabled');
  assert.equal(await page.isDisabled('#hostOrIP'), false);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'hostOrIP');

  const closedPort = String(await freePort());
  const base = {
    '#smtpEnabled': true,
    '#hostOrIP': '127.0.0.1',
    '#port': String(smtp.port),
    '#smtpEncryption': 'none',
    '#username': '',
    '#password': 'Typed-Password-1',
    '#fromName': 'Quillora',
    '#fromEmail': 'noreply@example.test',
  };
  await assertRefusals(
    '/admin/settings/email',
    base,
    [
      [{ '#hostOrIP': '' }, 'SMTP host is required.'],
      [{ '#port': '' }, 'SMTP port is required.'],
      [{ '#fromEmail': '' }, 'SMTP from email is required.'],
      [{ '#hostOrIP': 'h'.repeat(121) }, 'SMTP host must be less than 120 characters.'],
      [{ '#port': `${smtp.port} ` }, 'SMTP port must be an integer number.'],
      [{ '#port': '0' }, 'SMTP port must be between 1 and 65535.'],
      [{ '#port': '65536' }, 'SMTP port must be between 1 and 65535.'],
      // The display text instead of the value; the selector has no such option.
      [{ '#smtpEncryption': 'SSL/TLS' }, 'Invalid SMTP encryption.', { '#smtpEncryption': 'none' }],
      [{ '#username': 'u'.repeat(61) }, 'SMTP username must be less than 60 characters.'],
      [{ '#fromName': 'n'.repeat(61) }, 'SMTP from name must be less than 60 characters.'],
      [{ '#fromEmail': `${'m'.repeat(48)}@example.test` }, 'SMTP from email must be less than 60 characters.'],
      [{ '#fromEmail': 'not-an-address' }, 'Invalid SMTP from email address.'],
    ].map(([fields, message, shown]) => [fields, message, { '#password': '', ...shown }]),
  );
  // An unreachable server: the probe's own error follows the fixed text.
  await page.goto(server.url('/admin/settings/email'));
  await setFields({ ...base, '#port': closedPort });
  await submit();
  assert.match(await alertText(), /^Unable to connect to the SMTP server: ./);
  assert.equal(await page.inputValue('#password'), '');
  assert.ok(!(await page.content()).includes('Typed-Password-1'), 'the password is not sent back');

  await saveAndExpectNotice('/admin/settings/email', { ...base, '#fromEmail': 'NoReply@Example.TEST' });
  assert.equal(await page.inputValue('#fromEmail'), 'noreply@example.test');
  assert.equal(await page.inputValue('#port'), String(smtp.port));
  assert.equal(await page.inputValue('#password'), '');
  assert.ok(!(await page.content()).includes('Typed-Password-1'), 'the stored password is not shown');
  await session.screenshot('admin-settings-email');
});

test('the test e-mail: refusals, a refused recipient, and a message at the SMTP server', async () => {
  await assertRefusals('/admin/settings/email/send-test-email', {}, [
    [{ '#destinationEmail': '' }, 'Destination email is required.'],
    [{ '#destinationEmail': 'nobody' }, 'Please enter a valid email address.'],
  ]);
  await page.goto(server.url('/admin/settings/email/send-test-email'));
  await setFields({ '#destinationEmail': 'refused@example.test' });
  await submit();
  assert.match(await alertText(), /^Unable to send email: ./);
  assert.equal(await page.inputValue('#destinationEmail'), 'refused@example.test');
  assert.deepEqual(readdirSync(mailDir), []);

  await saveAndExpectNotice(
    '/admin/settings/email/send-test-email',
    { '#destinationEmail': 'inbox@example.test' },
    'Email sent successfully',
  );
  const file = path.join(mailDir, '1.json');
  assert.ok(existsSync(file), 'the SMTP server received the message');
  const mail = JSON.parse(readFileSync(file, 'utf8'));
  assert.deepEqual(mail.rcpt_tos, ['inbox@example.test']);
  assert.equal(mail.mail_from, 'noreply@example.test');
  assert.equal(mail.headers.Subject, 'Test email');
  assert.equal(mail.content_type, 'text/html');
  assert.match(mail.body, /This is a test email/);

  // Switching SMTP off clears the configuration: the next display shows port 587.
  await saveAndExpectNotice('/admin/settings/email', { '#smtpEnabled': false });
  assert.equal(await page.inputValue('#port'), '587');
  assert.equal(await page.inputValue('#hostOrIP'), '');
});

test('SMS settings: refusals, a save, and the token asked again after None', async () => {
  await page.goto(server.url('/admin/settings/sms'));
  assert.equal(await page.isHidden('#twilioAccountSID'), true);
  await page.check('#providerTwilio');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'twilioAccountSID');

  const base = {
    '#providerTwilio': true,
    '#twilioAccountSID': 'AC0123456789',
    '#twilioAuthToken': 'Typed-Token-1',
    '#twilioFrom': '+1 555 555 5555',
  };
  const example = 'Please enter a valid number. Example: +1 555 555 5555.';
  await assertRefusals(
    '/admin/settings/sms',
    base,
    [
      [{ '#twilioAccountSID': '' }, 'Account SID must be between 1 and 60 characters'],
      [{ '#twilioAccountSID': 's'.repeat(61) }, 'Account SID must be between 1 and 60 characters'],
      [{ '#twilioAuthToken': '' }, 'Auth token must be between 1 and 60 characters'],
      [{ '#twilioAuthToken': 't'.repeat(61) }, 'Auth token must be between 1 and 60 characters'],
      [{ '#twilioFrom': '+1 555-555-5555' }, example],
      [{ '#twilioFrom': '15555555555' }, example],
      [{ '#twilioFrom': '+1  555' }, example],
      [{ '#twilioFrom': '+1 555 555 5555 555 55' }, 'The phone number must not exceed 20 characters in length.'],
    ].map(([fields, message]) => [fields, message, { '#twilioAuthToken': '' }]),
  );

  await saveAndExpectNotice('/admin/settings/sms', { ...base, '#twilioFrom': '+15555555555' });
  assert.equal(await page.isChecked('#providerTwilio'), true);
  assert.equal(await page.inputValue('#twilioAccountSID'), 'AC0123456789');
  assert.equal(await page.inputValue('#twilioFrom'), '+15555555555');
  assert.equal(await page.inputValue('#twilioAuthToken'), '');
  assert.ok(!(await page.content()).includes('Typed-Token-1'), 'the stored token is not shown');

  // An empty token keeps the stored one.
  await saveAndExpectNotice('/admin/settings/sms', { '#twilioAuthToken': '', '#twilioFrom': '+1 555 555 5555' });
  assert.equal(await page.inputValue('#twilioFrom'), '+1 555 555 5555');

  // None deletes the configuration; Twilio then needs the token again.
  await saveAndExpectNotice('/admin/settings/sms', { '#providerNone': true });
  assert.equal(await page.isChecked('#providerNone'), true);
  await page.check('#providerTwilio');
  await setFields({ '#twilioAccountSID': 'AC0123456789', '#twilioFrom': '+15555555555' });
  await submit();
  assert.equal(await alertText(), 'Auth token must be between 1 and 60 characters');
  await session.screenshot('admin-settings-sms');
});

test('the settings pages loaded nothing from outside and ran without script errors', () => {
  assert.deepEqual(session.blocked, []);
  assert.deepEqual(session.pageErrors, []);
});
