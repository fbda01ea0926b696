// The relying-party flows, written once and run by one suite per topology (lib/topology.js):
// an openid-client relying party, configured by discovery, signs users in through the real
// pages in chromium and uses the tokens; the library checks every id token (signature against
// the key set, iss, aud, nonce, exp) and the tests check what it leaves to the application.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { after, test } from 'node:test';

import { closeBrowser, launchBrowser, newSession } from './browser.js';
import { startCallbackServer } from './callback.js';
import { authorizationRequest, client, decodeJwt, discover, redeemCode, verifyJwt } from './oidc.js';
import { unusedTotp } from './totp.js';

const kLevel1 = 'urn:quillora:pwd';
const kLevel2 = 'urn:quillora:pwd:otp_ifpossible';
const kLevel3 = 'urn:quillora:pwd:otp_mandatory';
const kUuid = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
// Lifetimes of the seeded settings: tokens, user-session idle timeout, offline refresh tokens.
const kTokenLifetime = 300;
const kSessionIdleTimeout = 7_200;
const kOfflineIdleTimeout = 2_592_000;
const kOfflineMaxLifetime = 31_536_000;

const pathOf = (url) => new URL(url).pathname;
const unixNow = () => Math.floor(Date.now() / 1000);
const secret = () => randomBytes(24).toString('base64url');

// openid-client's refusal of an OAuth error answer, matched on its code and description.
function oauthError(error, description) {
  return (err) => {
    assert.equal(err.error, error, `${err.message} ${err.error_description ?? ''}`);
    if (description !== undefined) assert.equal(err.error_description, description);
    return true;
  };
}

/** Defines the flow tests for one topology; the suite file awaits it at its top level. */
export async function runFlows(topology) {
  const deployment = await topology.start();
  after(() => deployment.stop());
  const browser = await launchBrowser();
  after(() => closeBrowser(browser));
  const callbacks = await startCallbackServer();
  after(() => callbacks.close());
  const kRedirectUri = callbacks.url('/callback');
  const kLogoutUri = callbacks.url('/logged-out');

  // Clients, one per role, and a resource with two permissions.
  const secrets = { confidential: secret(), basic: secret(), machine: secret() };
  const tool = (...args) => deployment.tool(args);
  const uris = ['--redirect-uri', kRedirectUri, '--redirect-uri', kLogoutUri];
  await tool('create-resource', 'inventory', '--permission', 'read', '--permission', 'write');
  await tool('create-client', 'rp-public', ...uris);
  await tool('create-client', 'rp-second', ...uris);
  await tool('create-client', 'rp-confidential', ...uris, '--secret', secrets.confidential);
  await tool('create-client', 'rp-basic', ...uris, '--secret', secrets.basic);
  await tool('create-client', 'rp-consent', ...uris, '--consent-required');
  await tool(
    'create-client',
    'rp-machine',
    '--secret',
    secrets.machine,
    '--client-credentials',
    '--no-authorization-code',
    '--permission',
    'inventory:read',
  );

  const rps = {
    public: await relyingParty('rp-public'),
    second: await relyingParty('rp-second'),
    confidential: await relyingParty('rp-confidential', { clientSecret: secrets.confidential }),
    basic: await relyingParty('rp-basic', { auth: client.ClientSecretBasic(secrets.basic) }),
    consent: await relyingParty('rp-consent'),
    machine: await relyingParty('rp-machine', { clientSecret: secrets.machine }),
  };

  function relyingParty(clientId, options = {}) {
    return discover(deployment.baseUrl, { clientId, fetch: deployment.fetch, ...options });
  }

  // A fresh user per test, so that enrolments, consents and sessions never carry over.
  let userCount = 0;
  async function newUser(...permissions) {
    userCount += 1;
    const user = {
      email: `user${userCount}-${randomBytes(4).toString('hex')}@quillora.test`,
      password: `Pw-${randomBytes(12).toString('base64url')}`,
      givenName: 'Ada',
      familyName: `Tester${userCount}`,
    };
    const flags = permissions.flatMap((p) => ['--permission', p]);
    user.subject = await tool(
      'create-user',
      user.email,
      '--password',
      user.password,
      '--given-name',
      user.givenName,
      '--family-name',
      user.familyName,
      ...flags,
    );
    assert.match(user.subject, kUuid);
    return user;
  }

  // A browser context of its own, recording the paths its main frame navigates to.
  async function openBrowser(t) {
    const session = await newSession(browser);
    t.after(() => session.close());
    session.navigations = [];
    session.page.on('request', (req) => {
      if (req.isNavigationRequest() && req.frame() === session.page.mainFrame()) {
        session.navigations.push(`${req.method()} ${pathOf(req.url())}`);
      }
    });
    return session;
  }

  // Nothing left the machine, no script failed, and the pages loaded nothing but /static.
  function assertStayedLocal(session) {
    assert.deepEqual(session.blocked, []);
    assert.deepEqual(session.pageErrors, []);
    const origin = new URL(deployment.baseUrl).origin;
    const assets = session.responses.filter(
      (r) => r.resourceType !== 'document' && new URL(r.url).origin === origin,
    );
    assert.deepEqual(
      assets.filter((r) => !pathOf(r.url).startsWith('/static/')).map((r) => r.url),
      [],
    );
    assert.ok(
      session.responses.every((r) => r.status < 400),
      JSON.stringify(session.responses.filter((r) => r.status >= 400)),
    );
    assert.deepEqual(callbacks.unexpected, []);
  }

  // With two instances, each took part in what the test did since `mark` was taken.
  const mark = () => (deployment.served ? structuredClone(deployment.served) : null);
  function assertBothInstancesServed(before, kinds = ['navigation', 'rp']) {
    if (!before) return;
    for (const [name, now] of Object.entries(deployment.served)) {
      for (const kind of kinds) {
        assert.ok(now[kind] > before[name][kind], `${name} answered no ${kind} request`);
      }
    }
  }

  // Sends the browser to a new authorization request; `callback` settles when the browser
  // reaches the redirect URI (a URL, or a Request for form_post).
  async function authorize(session, rp, params = {}) {
    const request = await authorizationRequest(rp, { redirectUri: kRedirectUri, scope: 'openid', ...params });
    const callback = callbacks.expect(kRedirectUri);
    session.navigations.length = 0;
    await session.page.goto(request.url.href);
    return { request, callback };
  }

  async function submitPassword(page, user) {
    assert.equal(pathOf(page.url()), '/auth/pwd');
    await page.fill('#email', user.email);
    await page.fill('#password', user.password);
    await page.click('button[type=submit]');
  }

  // The scopes the consent page lists, in order, with their boxes' states.
  async function consentRows(page) {
    await page.waitForURL((url) => url.pathname === '/auth/consent');
    return page.locator('form li').evaluateAll((rows) =>
      rows.map((row) => [row.querySelector('.font-mono').textContent.trim(), row.querySelector('input').checked]),
    );
  }

  // Password sign-in in a fresh authorization that needs nothing more; returns the tokens.
  async function signIn(session, rp, user, params = {}) {
    const flow = await authorize(session, rp, params);
    const started = unixNow();
    await submitPassword(session.page, user);
    const tokens = await redeemCode(rp, await flow.callback, flow.request);
    return { ...flow, tokens, started };
  }

  /**
   * What the library leaves unchecked: the claims of the id token beyond iss/aud/nonce/exp, and
   * the access and refresh tokens, whose signatures are verified here against the key set.
   * `authTime` is an exact value or a [from, to] window in Unix seconds.
   */
  async function checkTokens(rp, tokens, { user, acr, amr, authTime, refreshType = 'Refresh' }) {
    const id = tokens.claims();
    assert.ok(id, 'an id token');
    assert.equal(id.iss, deployment.baseUrl);
    assert.equal(id.aud, rp.clientMetadata().client_id);
    assert.equal(id.sub, user.subject);
    assert.equal(id.typ, 'ID');
    assert.equal(id.acr, acr);
    assert.deepEqual(id.amr, amr);
    assert.match(id.sid, kUuid);
    assert.ok(Number.isInteger(id.auth_time), `auth_time ${id.auth_time}`);
    if (Array.isArray(authTime)) {
      const [from, to] = authTime;
      assert.ok(id.auth_time >= from && id.auth_time <= to, `auth_time ${id.auth_time} outside ${authTime}`);
    } else {
      assert.equal(id.auth_time, authTime);
    }

    const { claims: access } = await verifyJwt(rp, tokens.access_token, deployment.fetch);
    assert.equal(access.iss, deployment.baseUrl);
    assert.equal(access.sub, user.subject);
    assert.equal(access.typ, 'Bearer');
    assert.deepEqual(
      [access.acr, access.amr, access.sid, access.auth_time, access.nonce],
      [id.acr, id.amr, id.sid, id.auth_time, id.nonce],
    );
    assert.ok(access.scope.split(' ').includes('authserver:userinfo'), access.scope);
    assert.equal(tokens.scope, access.scope);
    assert.equal(tokens.expires_in, kTokenLifetime);
    assert.equal(access.exp - access.iat, kTokenLifetime);

    const { claims: refresh } = await verifyJwt(rp, tokens.refresh_token, deployment.fetch);
    assert.deepEqual(
      [refresh.iss, refresh.aud, refresh.sub, refresh.typ, refresh.scope],
      [deployment.baseUrl, deployment.baseUrl, user.subject, refreshType, access.scope],
    );
    if (refreshType === 'Refresh') {
      // Bound to the user session, and no longer-lived than its idle timeout.
      assert.equal(refresh.sid, id.sid);
      assert.equal(refresh.offline_access_max_lifetime, undefined);
      assert.equal(tokens.refresh_expires_in, kSessionIdleTimeout);
    } else {
      assert.equal(refresh.sid, undefined);
      assert.equal(refresh.offline_access_max_lifetime - refresh.iat, kOfflineMaxLifetime);
      assert.equal(tokens.refresh_expires_in, kOfflineIdleTimeout);
    }
    assert.equal(refresh.exp - refresh.iat, tokens.refresh_expires_in);
    return { id, access, refresh };
  }

  // What a fresh password sign-in at level 1 records, begun at `started` (Unix seconds).
  const byPassword = (user, started) => ({ user, acr: kLevel1, amr: ['pwd'], authTime: [started, unixNow()] });

  // The end-session URL as the library builds it for the id token of `tokens`.
  const logoutUrl = (rp, tokens, params = {}) =>
    client.buildEndSessionUrl(rp, { id_token_hint: tokens.id_token, post_logout_redirect_uri: kLogoutUri, ...params })
      .href;

  const sessionEnded = oauthError(
    'invalid_grant',
    'The refresh token is invalid because the associated session has expired or been terminated.',
  );

  // ---------------------------------------------------------------------------------------

  test('code flow by query: PKCE, id token claims and userinfo through the library', async (t) => {
    const before = mark();
    const session = await openBrowser(t);
    const user = await newUser();
    const { request, tokens, started } = await signIn(session, rps.public, user, { scope: 'openid profile email' });
    assert.deepEqual(session.navigations, [
      'GET /auth/authorize',
      'GET /auth/pwd',
      'POST /auth/pwd',
      'GET /auth/consent',
      'GET /callback',
    ]);

    const { id } = await checkTokens(rps.public, tokens, byPassword(user, started));
    assert.equal(id.nonce, request.nonce);
    assert.equal(id.name, `${user.givenName} ${user.familyName}`);
    assert.equal(id.email, user.email);
    assert.equal(tokens.token_type, 'bearer');

    const info = await client.fetchUserInfo(rps.public, tokens.access_token, user.subject);
    assert.deepEqual(
      [info.sub, info.email, info.email_verified, info.given_name, info.family_name, info.name],
      [user.subject, user.email, true, user.givenName, user.familyName, id.name],
    );
    assert.equal(info.profile, `${deployment.baseUrl}/account/profile`);

    assertStayedLocal(session);
    assertBothInstancesServed(before);
  });

  test('code flow by form_post for a confidential client (client_secret_post)', async (t) => {
    const before = mark();
    const session = await openBrowser(t);
    const user = await newUser();
    const flow = await authorize(session, rps.confidential, { scope: 'openid email', response_mode: 'form_post' });
    const started = unixNow();
    await submitPassword(session.page, user);
    const callback = await flow.callback;
    assert.ok(callback instanceof Request, 'the code arrives by form post');
    const form = new URLSearchParams(await callback.clone().text());
    assert.equal(form.get('state'), flow.request.state);
    assert.equal(form.get('code').length, 128);

    const tokens = await redeemCode(rps.confidential, callback, flow.request);
    await checkTokens(rps.confidential, tokens, byPassword(user, started));
    const info = await client.fetchUserInfo(rps.confidential, tokens.access_token, user.subject);
    assert.deepEqual([info.email, info.name], [user.email, undefined]);

    // A code is good for one exchange only.
    await assert.rejects(
      redeemCode(rps.confidential, new URL(`${kRedirectUri}?${form}`), flow.request),
      oauthError('invalid_grant', 'Code is invalid.'),
    );
    assertStayedLocal(session);
    assertBothInstancesServed(before);
  });

  test('refresh rotates the refresh token and refuses the one it replaced', async (t) => {
    const before = mark();
    const session = await openBrowser(t);
    const user = await newUser();
    const { tokens: first } = await signIn(session, rps.confidential, user, { scope: 'openid email' });
    const firstClaims = first.claims();

    const second = await client.refreshTokenGrant(rps.confidential, first.refresh_token);
    assert.notEqual(second.refresh_token, first.refresh_token);
    assert.notEqual(second.access_token, first.access_token);
    const claims = await checkTokens(rps.confidential, second, {
      user,
      acr: kLevel1,
      amr: ['pwd'],
      authTime: firstClaims.auth_time,
    });
    assert.equal(claims.id.sid, firstClaims.sid);
    assert.equal(claims.id.email, user.email);

    // The replacement works, and is itself replaced.
    const third = await client.refreshTokenGrant(rps.confidential, second.refresh_token);
    assert.notEqual(third.refresh_token, second.refresh_token);
    // A narrower scope is granted; a wider one is not.
    const narrowed = await client.refreshTokenGrant(rps.confidential, third.refresh_token, { scope: 'openid' });
    assert.deepEqual(narrowed.scope.split(' '), ['openid', 'authserver:userinfo']);
    await assert.rejects(
      client.refreshTokenGrant(rps.confidential, narrowed.refresh_token, { scope: 'openid profile' }),
      oauthError(
        'invalid_grant',
        "Scope 'profile' is not recognized. The original access token does not grant the 'profile' permission.",
      ),
    );
    // A replaced token presented again is refused, and the newest token of its chain with it
    // (whoever presented the old one may hold the chain).
    await assert.rejects(
      client.refreshTokenGrant(rps.confidential, first.refresh_token),
      oauthError('invalid_grant', 'This refresh token has been revoked.'),
    );
    await assert.rejects(
      client.refreshTokenGrant(rps.confidential, narrowed.refresh_token),
      oauthError('invalid_grant', 'This refresh token has been revoked.'),
    );
    assertStayedLocal(session);
    assertBothInstancesServed(before);
  });

  test('client_credentials: a confidential client gets a token for the permission it holds', async () => {
    const before = mark();
    const tokens = await client.clientCredentialsGrant(rps.machine, { scope: 'inventory:read' });
    assert.equal(tokens.token_type, 'bearer');
    assert.equal(tokens.scope, 'inventory:read');
    assert.equal(tokens.refresh_token, undefined);
    assert.equal(tokens.id_token, undefined);
    const { claims } = await verifyJwt(rps.machine, tokens.access_token, deployment.fetch);
    assert.deepEqual(
      [claims.iss, claims.sub, claims.aud, claims.scope, claims.typ],
      [deployment.baseUrl, 'rp-machine', 'inventory', 'inventory:read', 'Bearer'],
    );
    assert.equal(claims.exp - claims.iat, tokens.expires_in);
    assert.equal(tokens.expires_in, kTokenLifetime);
    for (const claim of ['acr', 'amr', 'sid', 'auth_time', 'nonce']) assert.equal(claims[claim], undefined, claim);

    // Without a scope the client's own permissions apply; one it lacks, or an OpenID Connect
    // scope, is refused.
    const defaults = await client.clientCredentialsGrant(rps.machine);
    assert.equal(defaults.scope, 'inventory:read');
    await assert.rejects(
      client.clientCredentialsGrant(rps.machine, { scope: 'inventory:write' }),
      oauthError('invalid_scope', "Permission to access scope 'inventory:write' is not granted to the client."),
    );
    await assert.rejects(
      client.clientCredentialsGrant(rps.machine, { scope: 'openid' }),
      oauthError('invalid_request'),
    );
    const wrongSecret = await relyingParty('rp-machine', { clientSecret: 'not-the-secret' });
    await assert.rejects(client.clientCredentialsGrant(wrongSecret), oauthError('invalid_client'));
    // The machine token opens no user endpoint.
    await assert.rejects(client.fetchUserInfo(rps.machine, tokens.access_token, client.skipSubjectCheck), (err) => {
      assert.equal(err.status, 403);
      return true;
    });
    assertBothInstancesServed(before, ['rp']);
  });

  test('RP-initiated logout with id_token_hint ends the session', async (t) => {
    const before = mark();
    const session = await openBrowser(t);
    const user = await newUser();
    const { tokens } = await signIn(session, rps.confidential, user);
    const { sid } = tokens.claims();
    const state = `s&${randomBytes(4).toString('hex')}`;

    const url = client.buildEndSessionUrl(rps.confidential, {
      id_token_hint: tokens.id_token,
      post_logout_redirect_uri: kLogoutUri,
      state,
    });
    assert.equal(url.origin + url.pathname, `${deployment.baseUrl}/auth/logout`);
    assert.equal(url.searchParams.get('client_id'), 'rp-confidential');
    const received = callbacks.expect(kLogoutUri);
    await session.page.goto(url.href);
    const landed = await received;
    assert.equal(landed.searchParams.get('sid'), sid);
    assert.equal(landed.searchParams.get('state'), state);

    // The session is gone: its refresh token is refused and the next authorization asks for
    // the password again.
    await assert.rejects(client.refreshTokenGrant(rps.confidential, tokens.refresh_token), sessionEnded);
    await authorize(session, rps.confidential);
    assert.equal(pathOf(session.page.url()), '/auth/pwd');
    assertStayedLocal(session);
    assertBothInstancesServed(before);
  });

  test('step-up to level 3 enrols TOTP without asking for the password again', async (t) => {
    const before = mark();
    const session = await openBrowser(t);
    const { page } = session;
    const user = await newUser();
    const { tokens: first, started } = await signIn(session, rps.public, user);
    const firstClaims = await checkTokens(rps.public, first, byPassword(user, started));

    const stepUp = await authorize(session, rps.public, { acr_values: kLevel3, scope: 'openid email' });
    assert.equal(pathOf(page.url()), '/auth/otp');
    assert.deepEqual(session.navigations, ['GET /auth/authorize', 'GET /auth/otp']);
    const secretKey = (await page.locator('#secret-key').innerText()).trim();
    assert.match(secretKey, /^[A-Z2-7]{32}$/);
    const enrolled = unixNow();
    await page.fill('#otp', await unusedTotp(secretKey));
    await page.click('button[type=submit]');
    const second = await redeemCode(rps.public, await stepUp.callback, stepUp.request);
    const stepped = await checkTokens(rps.public, second, {
      user,
      acr: kLevel3,
      amr: ['pwd', 'otp'],
      authTime: [enrolled, unixNow()],
    });
    assert.ok(stepped.id.auth_time >= firstClaims.id.auth_time);
    assert.notEqual(stepped.id.sid, firstClaims.id.sid, 'the one-time password starts a new session');

    // A level-2 request is satisfied by the level-3 session: no page at all.
    const again = await authorize(session, rps.public, { acr_values: kLevel2 });
    const third = await redeemCode(rps.public, await again.callback, again.request);
    assert.deepEqual(session.navigations, ['GET /auth/authorize', 'GET /auth/consent', 'GET /callback']);
    const reused = await checkTokens(rps.public, third, {
      user,
      acr: kLevel3,
      amr: ['pwd', 'otp'],
      authTime: stepped.id.auth_time,
    });
    assert.equal(reused.id.sid, stepped.id.sid);

    // A new sign-in of the enrolled user at level 2 asks for the code after the password.
    const fresh = await openBrowser(t);
    const level2 = await authorize(fresh, rps.public, { acr_values: kLevel2 });
    await submitPassword(fresh.page, user);
    await fresh.page.waitForURL((url) => url.pathname === '/auth/otp');
    assert.equal(await fresh.page.locator('#secret-key').count(), 0);
    await fresh.page.fill('#otp', await unusedTotp(secretKey));
    await fresh.page.click('button[type=submit]');
    const fourth = await redeemCode(rps.public, await level2.callback, level2.request);
    assert.deepEqual([fourth.claims().acr, fourth.claims().amr], [kLevel2, ['pwd', 'otp']]);
    assertStayedLocal(session);
    assertStayedLocal(fresh);
    assertBothInstancesServed(before);
  });

  test('a client that requires consent asks once; permission scopes the user lacks are dropped', async (t) => {
    const before = mark();
    const session = await openBrowser(t);
    const { page } = session;
    const user = await newUser('inventory:read');
    const scope = 'openid email inventory:read inventory:write';
    const flow = await authorize(session, rps.consent, { scope });
    const started = unixNow();
    await submitPassword(page, user);
    assert.deepEqual(await consentRows(page), [
      ['openid', true],
      ['email', true],
      ['inventory:read', true],
    ]);
    await page.click('button[name=btnSubmit]');
    const tokens = await redeemCode(rps.consent, await flow.callback, flow.request);
    const { access } = await checkTokens(rps.consent, tokens, byPassword(user, started));
    assert.deepEqual(access.scope.split(' '), ['openid', 'email', 'inventory:read', 'authserver:userinfo']);
    assert.deepEqual(access.aud, ['authserver', 'inventory']);

    // The same request again: consent is on record, so no page.
    const again = await authorize(session, rps.consent, { scope });
    await redeemCode(rps.consent, await again.callback, again.request);
    assert.deepEqual(session.navigations, ['GET /auth/authorize', 'GET /auth/consent', 'GET /callback']);

    // Refusing consent reaches the client as access_denied.
    const refused = await authorize(session, rps.consent, { scope: 'openid profile' });
    assert.deepEqual(await consentRows(page), [
      ['openid', true],
      ['profile', true],
    ]);
    await page.click('button[name=btnCancel]');
    const denied = await refused.callback;
    assert.equal(denied.searchParams.get('error'), 'access_denied');
    assert.equal(denied.searchParams.get('error_description'), 'The user did not provide consent');
    await assert.rejects(redeemCode(rps.consent, denied, refused.request), oauthError('access_denied'));
    assertStayedLocal(session);
    assertBothInstancesServed(before);
  });

  test('offline_access always asks for consent and yields a refresh token that outlives the session', async (t) => {
    const before = mark();
    const session = await openBrowser(t);
    const { page } = session;
    const user = await newUser();
    // Without offline_access: a refresh token bound to the user session.
    const { tokens: online } = await signIn(session, rps.public, user, { scope: 'openid email' });
    const onlineClaims = await checkTokens(rps.public, online, {
      user,
      acr: kLevel1,
      amr: ['pwd'],
      authTime: online.claims().auth_time,
    });

    // With it: the consent page, although the client does not ask for consent, and an offline
    // refresh token.
    const flow = await authorize(session, rps.public, { scope: 'openid email offline_access' });
    assert.deepEqual(await consentRows(page), [
      ['openid', true],
      ['email', true],
      ['offline_access', true],
    ]);
    await page.click('button[name=btnSubmit]');
    const offline = await redeemCode(rps.public, await flow.callback, flow.request);
    await checkTokens(rps.public, offline, {
      user,
      acr: kLevel1,
      amr: ['pwd'],
      authTime: onlineClaims.id.auth_time,
      refreshType: 'Offline',
    });
    // Even with consent on record, the offline request shows the page again.
    await authorize(session, rps.public, { scope: 'openid email offline_access' });
    assert.equal(pathOf(page.url()), '/auth/consent');
    assert.ok(await page.getByText('Allowed before').first().isVisible());

    // After logout the session's refresh token is refused; the offline one still works.
    const received = callbacks.expect(kLogoutUri);
    await page.goto(logoutUrl(rps.public, online));
    await received;
    await assert.rejects(client.refreshTokenGrant(rps.public, online.refresh_token), sessionEnded);
    const renewed = await client.refreshTokenGrant(rps.public, offline.refresh_token);
    const { claims } = decodeJwt(renewed.refresh_token);
    assert.equal(claims.typ, 'Offline');
    const { offline_access_max_lifetime: maxLifetime } = decodeJwt(offline.refresh_token).claims;
    assert.equal(claims.offline_access_max_lifetime, maxLifetime, 'the chain keeps its maximum lifetime');
    assertStayedLocal(session);
    assertBothInstancesServed(before);
  });

  test('single sign-on: a second client signs the user in without a password', async (t) => {
    const before = mark();
    const session = await openBrowser(t);
    const user = await newUser();
    const { tokens: first } = await signIn(session, rps.public, user, { scope: 'openid email' });
    const firstClaims = first.claims();

    const flow = await authorize(session, rps.second, { scope: 'openid email' });
    const second = await redeemCode(rps.second, await flow.callback, flow.request);
    assert.deepEqual(session.navigations, ['GET /auth/authorize', 'GET /auth/consent', 'GET /callback']);
    const { id } = await checkTokens(rps.second, second, {
      user,
      acr: kLevel1,
      amr: ['pwd'],
      authTime: firstClaims.auth_time,
    });
    assert.equal(id.sid, firstClaims.sid);
    assert.equal(id.aud, 'rp-second');

    // max_age=0 asks for the password even so.
    await authorize(session, rps.second, { max_age: '0' });
    assert.equal(pathOf(session.page.url()), '/auth/pwd');

    // Logging out of the first client leaves the session to the second.
    const received = callbacks.expect(kLogoutUri);
    await session.page.goto(logoutUrl(rps.public, first));
    assert.equal((await received).searchParams.get('sid'), firstClaims.sid);
    const renewed = await client.refreshTokenGrant(rps.second, second.refresh_token);
    assert.equal(renewed.claims().sid, firstClaims.sid);
    // This browser is signed out all the same.
    await authorize(session, rps.second);
    assert.equal(pathOf(session.page.url()), '/auth/pwd');
    assertStayedLocal(session);
    assertBothInstancesServed(before);
  });

  test('a relying party using HTTP Basic client authentication (client_secret_basic)', async (t) => {
    const before = mark();
    assert.ok(rps.basic.serverMetadata().token_endpoint_auth_methods_supported.includes('client_secret_basic'));
    // The token requests as the library sends them.
    const sent = [];
    const recording = await discover(deployment.baseUrl, {
      clientId: 'rp-basic',
      auth: client.ClientSecretBasic(secrets.basic),
      fetch: async (url, init) => {
        if (pathOf(url) === '/auth/token') {
          const authorization = new Headers(init.headers).get('authorization');
          sent.push({ authorization, body: new URLSearchParams(String(init.body)) });
        }
        return deployment.fetch(url, init);
      },
    });
    const session = await openBrowser(t);
    const user = await newUser();
    const { tokens, started } = await signIn(session, recording, user, { scope: 'openid email' });
    await checkTokens(recording, tokens, byPassword(user, started));
    const renewed = await client.refreshTokenGrant(recording, tokens.refresh_token);
    assert.equal(renewed.claims().sid, tokens.claims().sid);

    assert.equal(sent.length, 2);
    // RFC 6749 section 2.3.1: both parts form-url-encoded, then joined by a colon.
    const formDecode = (text) => decodeURIComponent(text.replace(/\+/g, ' '));
    for (const { authorization, body } of sent) {
      const [scheme, credentials] = authorization.split(' ');
      assert.equal(scheme, 'Basic');
      const [id, password] = Buffer.from(credentials, 'base64').toString('utf8').split(':');
      assert.deepEqual([formDecode(id), formDecode(password)], ['rp-basic', secrets.basic]);
      assert.equal(body.get('client_secret'), null);
    }
    // A wrong secret in the header is answered 401 with a Basic challenge (RFC 6749 section 5.2).
    const wrong = await relyingParty('rp-basic', { auth: client.ClientSecretBasic('not-the-secret') });
    await assert.rejects(client.refreshTokenGrant(wrong, renewed.refresh_token), (err) => {
      assert.equal(err.status, 401, err.message);
      assert.deepEqual(
        err.cause.map((c) => [c.scheme, c.parameters.realm]),
        [['basic', 'quillora']],
      );
      return true;
    });
    // Nothing was spent by the refusal.
    await client.refreshTokenGrant(recording, renewed.refresh_token);
    assertStayedLocal(session);
    assertBothInstancesServed(before);
  });
}
