// Token revocation and introspection through openid-client's own functions, and silent
// authorization (prompt=none) from a hidden iframe as a single-page app does it: every answer
// reaches the client with its state and the server's issuer, which the library checks.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, test } from 'node:test';

import { closeBrowser, launchBrowser, newSession } from './lib/browser.js';
import { authorizationRequest, client, discover, redeemCode } from './lib/oidc.js';
import { startSqliteFileServer } from './lib/server.js';
import { testTool } from './lib/testtool.js';

// The single-page app: a real loopback server (the browser lets a page reach the sign-in server
// from a frame only when the page itself comes from a local address) that serves the app's page
// and receives its callbacks.
async function startApp() {
  let page = '';
  const waiting = new Map(); // pathname -> resolve
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, origin);
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(url.pathname === '/spa' ? page : '<!DOCTYPE html><title>callback</title>callback received');
    const resolve = waiting.get(url.pathname);
    if (resolve) {
      waiting.delete(url.pathname);
      resolve(url);
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    url: (pathname) => `${origin}${pathname}`,
    setPage: (html) => (page = html),
    expect: (pathname) => new Promise((resolve) => waiting.set(pathname, resolve)),
    close: () => {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}

const { database, server } = await startSqliteFileServer('revocation-introspection', 'quillora-e2e-revoke-');
const browser = await launchBrowser();
const app = await startApp();
after(() => Promise.all([closeBrowser(browser), app.close()]));

const redirectUri = app.url('/callback');
const secret = 'revocation-e2e-secret-0123456789';
await testTool(database, ['create-client', 'rp-e2e', '--redirect-uri', redirectUri, '--secret', secret]);
await testTool(database, ['create-client', 'spa-e2e', '--redirect-uri', redirectUri]);
await testTool(database, ['create-client', 'spa-consent-e2e', '--redirect-uri', redirectUri, '--consent-required']);

const rp = await discover(server.baseUrl, { clientId: 'rp-e2e', clientSecret: secret });
const rpBasic = await discover(server.baseUrl, { clientId: 'rp-e2e', auth: client.ClientSecretBasic(secret) });
const spa = await discover(server.baseUrl, { clientId: 'spa-e2e' });
const spaConsent = await discover(server.baseUrl, { clientId: 'spa-consent-e2e' });

// Signs in on the password page of an authorization of `config` and redeems the code.
async function signIn(session, config, scope = 'openid email') {
  const request = await authorizationRequest(config, { redirectUri, scope });
  const callback = app.expect('/callback');
  await session.page.goto(request.url.href);
  assert.equal(new URL(session.page.url()).pathname, '/auth/pwd');
  await session.page.fill('#email', server.admin.email);
  await session.page.fill('#password', server.admin.password);
  await session.page.click('button[type=submit]');
  return redeemCode(config, await callback, request);
}

// The app's page starts a silent authorization in a hidden iframe; resolves with what reached
// the redirect URI and the request it answers.
async function silentAuthorization(session, config, params = {}) {
  const request = await authorizationRequest(config, { redirectUri, scope: 'openid email', prompt: 'none', ...params });
  app.setPage(`<!DOCTYPE html><title>app</title><iframe hidden src="${request.url.href.replaceAll('&', '&amp;')}"></iframe>`);
  const callback = app.expect('/callback');
  await session.page.goto(app.url('/spa'));
  const received = await callback;
  // The top-level page never moved: everything happened inside the frame.
  assert.equal(session.page.url(), app.url('/spa'));
  return { received, request };
}

// The OAuth error code of a refusal: from the error body or redirect, or from the Bearer
// challenge of a WWW-Authenticate header (RFC 6750 section 3).
async function rejectsWith(promise, error) {
  await assert.rejects(promise, (err) => {
    const code = err.error ?? err.cause?.[0]?.parameters?.error;
    assert.equal(code, error, `${err.name}: ${err.message}`);
    return true;
  });
}

test('discovery names the revocation and introspection endpoints and the prompt values', () => {
  const metadata = rp.serverMetadata();
  assert.equal(metadata.revocation_endpoint, server.url('/auth/revoke'));
  assert.equal(metadata.introspection_endpoint, server.url('/auth/introspect'));
  assert.deepEqual(metadata.prompt_values_supported, ['none', 'login', 'consent']);
  assert.deepEqual(metadata.response_modes_supported, ['query', 'fragment', 'form_post']);
  assert.equal(metadata.authorization_response_iss_parameter_supported, true);
});

test('openid-client introspects and revokes; a revoked token is refused at once', async (t) => {
  const session = await newSession(browser);
  t.after(() => session.close());
  const tokens = await signIn(session, rp);
  const { sub } = tokens.claims();

  const access = await client.tokenIntrospection(rpBasic, tokens.access_token);
  assert.equal(access.active, true);
  assert.equal(access.client_id, 'rp-e2e');
  assert.equal(access.sub, sub);
  assert.equal(access.iss, server.baseUrl);
  assert.equal(access.token_type, 'Bearer');
  assert.equal(access.scope, 'openid email authserver:userinfo');
  assert.ok(access.exp > access.iat && typeof access.jti === 'string', JSON.stringify(access));
  const refresh = await client.tokenIntrospection(rp, tokens.refresh_token);
  assert.equal(refresh.active, true);
  assert.equal(refresh.typ, 'Refresh');
  assert.equal(refresh.token_type, 'refresh_token');
  assert.equal(refresh.client_id, 'rp-e2e');

  assert.equal((await client.fetchUserInfo(rp, tokens.access_token, sub)).sub, sub);
  await client.tokenRevocation(rp, tokens.access_token);
  await rejectsWith(client.fetchUserInfo(rp, tokens.access_token, sub), 'invalid_token');
  assert.deepEqual(await client.tokenIntrospection(rp, tokens.access_token), { active: false });

  await client.tokenRevocation(rpBasic, tokens.refresh_token, { token_type_hint: 'refresh_token' });
  await rejectsWith(client.refreshTokenGrant(rp, tokens.refresh_token), 'invalid_grant');
  assert.deepEqual(await client.tokenIntrospection(rp, tokens.refresh_token), { active: false });
  // Something that is no token at all: the revocation still succeeds, introspection says inactive.
  await client.tokenRevocation(rp, 'not-a-token');
  assert.deepEqual(await client.tokenIntrospection(rp, 'not-a-token'), { active: false });
  assert.deepEqual(session.blocked, []);
});

test('prompt=none in a hidden iframe: each refusal reaches the app, a live session returns a code', async (t) => {
  const session = await newSession(browser);
  t.after(() => session.close());

  // Nobody signed in.
  const signedOut = await silentAuthorization(session, spa);
  assert.equal(signedOut.received.searchParams.get('error'), 'login_required');
  assert.equal(signedOut.received.searchParams.get('state'), signedOut.request.state);
  assert.equal(signedOut.received.searchParams.get('iss'), server.baseUrl);
  await rejectsWith(redeemCode(spa, signedOut.received, signedOut.request), 'login_required');

  await signIn(session, spa);
  const silent = await silentAuthorization(session, spa);
  assert.equal(silent.received.searchParams.get('iss'), server.baseUrl);
  const tokens = await redeemCode(spa, silent.received, silent.request);
  assert.ok(tokens.access_token);
  // The app signs out: a public client revokes with its client_id alone.
  await client.tokenRevocation(spa, tokens.refresh_token);
  await rejectsWith(client.refreshTokenGrant(spa, tokens.refresh_token), 'invalid_grant');

  // Consent the user never gave, and a level the session does not reach.
  const noConsent = await silentAuthorization(session, spaConsent);
  await rejectsWith(redeemCode(spaConsent, noConsent.received, noConsent.request), 'consent_required');
  const stepUp = await silentAuthorization(session, spa, { acr_values: 'urn:quillora:pwd:otp_mandatory' });
  assert.equal(stepUp.received.searchParams.get('state'), stepUp.request.state);
  await rejectsWith(redeemCode(spa, stepUp.received, stepUp.request), 'interaction_required');
  assert.deepEqual(session.blocked, []);
  assert.deepEqual(session.pageErrors, []);
});
