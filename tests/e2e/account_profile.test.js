// The account area's profile and address pages in a real browser: the seeded administrator signs
// in, edits both forms, and sees the saved values, the one-shot notice and the user drop-down.
// A website holding markup is shown as text, never run.
import assert from 'node:assert/strict';
import { after, test } from 'node:test';

import { closeBrowser, launchBrowser, newSession } from './lib/browser.js';
import { startServer } from './lib/server.js';

const server = await startServer({ name: 'account-profile' });
after(() => server.stop());
const browser = await launchBrowser();
after(() => closeBrowser(browser));

const pathOf = (url) => new URL(url).pathname;

// Signs in through the account area's own sign-in and waits for the profile page.
async function signIn(page) {
  await page.goto(server.url('/account/profile'));
  assert.equal(pathOf(page.url()), '/auth/pwd');
  await page.fill('#email', server.admin.email);
  await page.fill('#password', server.admin.password);
  await page.click('button[type=submit]');
  await page.waitForURL((url) => url.pathname === '/account/profile', { timeout: 15_000 });
}

// Posts the page's form and waits for the page that answers (the form again, or where the
// redirect leads): its URL may equal the current one, so the navigation itself is awaited.
async function submit(page) {
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('button[type=submit]')]);
}

test('the administrator edits the profile and the address', async (t) => {
  const session = await newSession(browser);
  t.after(() => session.close());
  const { page } = session;
  const dialogs = [];
  page.on('dialog', (dialog) => {
    dialogs.push(dialog.message());
    dialog.dismiss().catch(() => {});
  });

  await signIn(page);

  // Both selectors offer the whole reference lists.
  const zoneOptions = await page.locator('#zoneInfo option').count();
  const localeOptions = await page.locator('#locale option').count();
  assert.ok(zoneOptions > 400, `time-zone options: ${zoneOptions}`);
  assert.ok(localeOptions > 700, `locale options: ${localeOptions}`);
  assert.equal(
    await page.locator('#zoneInfo option[value="Germany___Europe/Berlin"]').textContent(),
    'Germany - Europe/Berlin - most of Germany',
  );
  assert.equal(await page.locator('#locale option[value="de-DE"]').textContent(), 'de-DE - German (Germany)');
  assert.equal(await page.locator('[role=status]').count(), 0);

  // A refusal keeps what was typed.
  await page.fill('#username', '1admin');
  await submit(page);
  assert.match(await page.locator('[role=alert]').textContent(), /Usernames must start with a letter/);
  assert.equal(await page.inputValue('#username'), '1admin');

  const website = 'ada.example.com/"><script>alert(1)</script>';
  await page.fill('#username', 'site_admin');
  await page.fill('#givenName', 'Ada');
  await page.fill('#familyName', "Lovelace-O'Hara");
  await page.fill('#nickname', 'ada');
  await page.fill('#website', website);
  await page.selectOption('#gender', '0');
  await page.fill('#dateOfBirth', '1990-04-07');
  await page.selectOption('#zoneInfo', 'Germany___Europe/Berlin');
  await page.selectOption('#locale', 'de-DE');
  await submit(page);
  assert.equal(pathOf(page.url()), '/account/profile');

  assert.equal((await page.locator('[role=status]').textContent()).trim(), 'Your profile was saved.');
  assert.equal(await page.locator('[role=alert]').count(), 0);
  assert.equal(await page.inputValue('#username'), 'site_admin');
  assert.equal(await page.inputValue('#givenName'), 'Ada');
  assert.equal(await page.inputValue('#familyName'), "Lovelace-O'Hara");
  assert.equal(await page.inputValue('#website'), website);
  assert.equal(await page.inputValue('#gender'), '0');
  assert.equal(await page.inputValue('#dateOfBirth'), '1990-04-07');
  assert.equal(await page.inputValue('#zoneInfo'), 'Germany___Europe/Berlin');
  assert.equal(await page.inputValue('#locale'), 'de-DE');

  // The drop-down names the user and, for an administrator, links the console.
  const menu = page.locator('.dropdown-content');
  assert.match(await menu.textContent(), /Ada Lovelace-O'Hara/);
  assert.match(await menu.textContent(), new RegExp(server.admin.email.replace('.', '\\.')));
  assert.equal(await menu.locator('a[href="/admin/clients"]').count(), 1);
  assert.equal(await menu.locator('a[href="/auth/logout"]').count(), 1);
  await session.screenshot('account-profile-saved');

  // The notice shows once.
  await page.reload();
  assert.equal(await page.locator('[role=status]').count(), 0);
  assert.equal(await page.inputValue('#website'), website);

  await Promise.all([
    page.waitForURL((url) => url.pathname === '/account/address'),
    page.click('aside a[href="/account/address"]'),
  ]);
  assert.ok((await page.locator('#addressCountry option').count()) > 240);
  await page.fill('#addressLine1', 'Hauptstra\u00dfe 1');
  await page.fill('#addressLine2', '<b>Hinterhaus</b>');
  await page.fill('#addressLocality', 'Berlin');
  await page.fill('#addressRegion', 'Berlin');
  await page.fill('#addressPostalCode', '10115');
  await page.selectOption('#addressCountry', 'DEU');
  await submit(page);
  assert.equal(pathOf(page.url()), '/account/address');
  assert.equal((await page.locator('[role=status]').textContent()).trim(), 'Your address was saved.');
  assert.equal(await page.inputValue('#addressLine1'), 'Hauptstra\u00dfe 1');
  assert.equal(await page.inputValue('#addressLine2'), 'Hinterhaus');
  assert.equal(await page.inputValue('#addressPostalCode'), '10115');
  assert.equal(await page.inputValue('#addressCountry'), 'DEU');
  await session.screenshot('account-address-saved');

  await page.reload();
  assert.equal(await page.locator('[role=status]').count(), 0);

  assert.deepEqual(dialogs, [], 'no stored value ran as script');
  assert.deepEqual(session.blocked, []);
  assert.deepEqual(session.pageErrors, []);
});
