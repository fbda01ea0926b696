// The account area's own sign-in in a real browser: with no session, /account sends the browser
// through the authorization endpoint to the password page; once signed in, the code comes back
// to /auth/callback by form post and the browser lands on the profile page. The tokens are then
// kept in the HTTP session, so the next visit to /account needs no sign-in.
import assert from 'node:assert/strict';
import { after, test } from 'node:test';

import { closeBrowser, launchBrowser, newSession } from './lib/browser.js';
import { startServer } from './lib/server.js';

const server = await startServer({ name: 'console-signin' });
after(() => server.stop());
const browser = await launchBrowser();
after(() => closeBrowser(browser));

const pathOf = (url) => new URL(url).pathname;

test('/account signs the administrator in and keeps the tokens in the HTTP session', async (t) => {
  const session = await newSession(browser);
  t.after(() => session.close());
  const { page } = session;

  const visited = [];
  page.on('request', (req) => {
    if (req.isNavigationRequest()) visited.push({ method: req.method(), url: req.url() });
  });

  await page.goto(server.url('/account'));
  assert.equal(pathOf(page.url()), '/auth/pwd', JSON.stringify(visited));
  const authorize = visited.find((v) => pathOf(v.url) === '/auth/authorize');
  assert.ok(authorize, 'the sign-in goes through the authorization endpoint');
  const params = new URL(authorize.url).searchParams;
  assert.equal(params.get('client_id'), 'system-website');
  assert.equal(params.get('response_mode'), 'form_post');
  assert.equal(params.get('redirect_uri'), server.url('/auth/callback'));
  assert.equal(params.get('response_type'), 'code');
  assert.equal(params.get('code_challenge_method'), 'S256');

  const callback = page.waitForRequest((req) => pathOf(req.url()) === '/auth/callback', { timeout: 15_000 });
  await page.fill('#email', server.admin.email);
  await page.fill('#password', server.admin.password);
  await page.click('button[type=submit]');
  // The consent step either shows its form or answers at once with the self-submitting form
  // post (served at the same path), so the page decides, not the URL.
  const consentForm = page
    .waitForSelector('button[name=btnSubmit]', { timeout: 15_000 })
    .then(() => 'consent')
    .catch(() => 'none');
  if ((await Promise.race([callback.then(() => 'callback'), consentForm])) === 'consent') {
    for (const box of await page.locator('input[type=checkbox]').all()) await box.check();
    await page.click('button[name=btnSubmit]');
  }

  const callbackRequest = await callback;
  assert.equal(callbackRequest.method(), 'POST');
  const form = new URLSearchParams(callbackRequest.postData() ?? '');
  assert.ok(form.get('code'), 'the form post carries the code');
  assert.equal(form.get('state'), params.get('state'));

  await page.waitForURL((url) => url.pathname === '/account/profile', { timeout: 15_000 });
  assert.equal(page.url(), server.url('/account/profile'));
  await session.screenshot('console-signin-landed');

  // Second visit: straight to the profile, nothing of the sign-in on the way.
  visited.length = 0;
  await page.goto(server.url('/account'));
  assert.equal(page.url(), server.url('/account/profile'));
  assert.deepEqual(
    visited.map((v) => pathOf(v.url)),
    ['/account', '/account/profile'],
  );

  assert.deepEqual(session.blocked, []);
  assert.deepEqual(session.pageErrors, []);
});
