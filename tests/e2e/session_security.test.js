// Attacks on the sign-in in a real browser: an authorization request the server refused must
// not be completed by a later sign-in (its code would go to the attacker's address, or a
// javascript: form post would run on this origin), and a session cookie taken or planted before
// a sign-in must not be signed in by it.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { after, test } from 'node:test';

import { closeBrowser, launchBrowser, newSession } from './lib/browser.js';
import { startSqliteFileServer } from './lib/server.js';
import { testTool } from './lib/testtool.js';

const { database, server } = await startSqliteFileServer('session-security', 'quillora-e2e-session-');
const browser = await launchBrowser();
after(() => closeBrowser(browser));

const redirectUri = 'http://127.0.0.1:9/callback';
// Loopback, so that a request there is seen (and answered) inside the browser.
const attackerUri = 'http://127.0.0.1:8/steal';
const scriptUri = 'javascript:alert(document.cookie)//';
await testTool(database, ['create-client', 'session-e2e-client', '--redirect-uri', redirectUri]);
await testTool(database, ['create-client', 'script-e2e-client', '--redirect-uri', scriptUri]);

const pathOf = (url) => new URL(url).pathname;

function authorizeUrl(params) {
  const verifier = randomBytes(32).toString('base64url');
  const url = new URL(server.url('/auth/authorize'));
  url.search = new URLSearchParams({
    client_id: 'session-e2e-client',
    redirect_uri: redirectUri,
    response_type: 'code',
    code_challenge_method: 'S256',
    code_challenge: createHash('sha256').update(verifier).digest('base64url'),
    scope: 'openid email',
    state: randomBytes(8).toString('hex'),
    ...params,
  }).toString();
  return url.href;
}

// A session that records every dialog (a script run by a javascript: address would open one)
// and every request to the attacker's address.
async function watchedSession(t) {
  const session = await newSession(browser);
  t.after(() => session.close());
  session.dialogs = [];
  session.page.on('dialog', (dialog) => {
    session.dialogs.push(dialog.message());
    dialog.dismiss().catch(() => {});
  });
  session.stolen = [];
  await session.context.route(
    (url) => url.href.startsWith(attackerUri),
    (route) => {
      session.stolen.push(route.request().url());
      return route.fulfill({ contentType: 'text/html', body: '<title>stolen</title>' });
    },
  );
  return session;
}

// Fills the password form and follows whatever comes next (an optional consent form) until the
// page settles.
async function signIn(page) {
  await page.fill('#email', server.admin.email);
  await page.fill('#password', server.admin.password);
  await Promise.all([page.waitForLoadState('load'), page.click('button[type=submit]')]);
  await page.waitForLoadState('networkidle');
  if (await page.locator('button[name=btnSubmit]').count()) {
    for (const box of await page.locator('input[type=checkbox]').all()) await box.check();
    await Promise.all([page.waitForLoadState('load'), page.click('button[name=btnSubmit]')]);
    await page.waitForLoadState('networkidle');
  }
}

async function sessionCookie(context) {
  return (await context.cookies(server.url('/'))).find((c) => c.name === 'quillora')?.value ?? '';
}

test('a refused authorization request is not completed by the next sign-in', async (t) => {
  const cases = [
    { what: 'unregistered redirect URI', params: { redirect_uri: attackerUri } },
    {
      what: 'form_post to javascript:',
      params: { redirect_uri: 'javascript:alert(document.cookie)', response_mode: 'form_post' },
    },
  ];
  for (const { what, params } of cases) {
    const session = await watchedSession(t);
    const { page } = session;
    await page.goto(authorizeUrl(params));
    assert.match(await page.title(), /Unable to authorize/, what);
    assert.match(await page.locator('[role=alert]').innerText(), /redirect_uri/, what);

    // The victim then goes to sign in: there is no authorization to complete, so the sign-in
    // is the account area's own and ends on the profile page.
    await page.goto(server.url('/auth/pwd'));
    assert.equal(pathOf(page.url()), '/auth/pwd', what);
    await signIn(page);
    await page.waitForURL((url) => url.pathname === '/account/profile', { timeout: 15_000 });
    assert.deepEqual(session.stolen, [], what);
    assert.deepEqual(session.dialogs, [], what);
    assert.deepEqual(session.blocked, [], what);
  }
});

test('a registered javascript: address never gets the self-submitting form', async (t) => {
  const session = await watchedSession(t);
  const { page } = session;
  const answer = await page.goto(
    authorizeUrl({ client_id: 'script-e2e-client', redirect_uri: scriptUri, response_mode: 'form_post' }),
  );
  assert.equal(pathOf(page.url()), '/auth/pwd', `${answer.status()}`);
  await signIn(page);
  assert.match(await page.title(), /Server error/);
  assert.equal(await page.locator('form[action^="javascript"]').count(), 0);
  assert.deepEqual(session.dialogs, []);
  assert.deepEqual(session.pageErrors, []);
});

test('a session cookie from before a sign-in is not signed in by it', async (t) => {
  // The attacker's own visit gives them a session cookie, which they plant in the victim's
  // browser.
  const attacker = await watchedSession(t);
  await attacker.page.goto(authorizeUrl({}));
  assert.equal(pathOf(attacker.page.url()), '/auth/pwd');
  const planted = await sessionCookie(attacker.context);
  assert.ok(planted, 'the attacker holds a session cookie');

  const victim = await watchedSession(t);
  await victim.context.addCookies([{ name: 'quillora', value: planted, url: server.url('/') }]);
  await victim.page.goto(server.url('/account'));
  assert.equal(pathOf(victim.page.url()), '/auth/pwd');
  await signIn(victim.page);
  await victim.page.waitForURL((url) => url.pathname === '/account/profile', { timeout: 15_000 });
  const signedIn = await sessionCookie(victim.context);
  assert.notEqual(signedIn, planted, 'the sign-in moved the session to a new id');

  // The planted cookie is not signed in.
  await attacker.page.goto(server.url('/account'));
  assert.equal(pathOf(attacker.page.url()), '/auth/pwd');

  // A copy of the signed-in cookie stops working at logout and is not signed in again by the
  // victim's next sign-in.
  const thief = await watchedSession(t);
  await thief.context.addCookies([{ name: 'quillora', value: signedIn, url: server.url('/') }]);
  await thief.page.goto(server.url('/account'));
  assert.equal(pathOf(thief.page.url()), '/account/profile', 'the copy works while it is current');

  await victim.page.goto(server.url('/auth/logout'));
  await Promise.all([victim.page.waitForURL(server.url('/')), victim.page.click('button[type=submit]')]);
  const afterLogout = await sessionCookie(victim.context);
  assert.notEqual(afterLogout, signedIn, 'logout moved the session to a new id');
  await victim.page.goto(server.url('/account'));
  assert.equal(pathOf(victim.page.url()), '/auth/pwd');
  await signIn(victim.page);
  await victim.page.waitForURL((url) => url.pathname === '/account/profile', { timeout: 15_000 });

  await thief.page.goto(server.url('/account'));
  assert.equal(pathOf(thief.page.url()), '/auth/pwd');
  for (const s of [attacker, victim, thief]) {
    assert.deepEqual(s.blocked, []);
    assert.deepEqual(s.dialogs, []);
  }
});
