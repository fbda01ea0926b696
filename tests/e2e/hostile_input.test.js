// Hostile input over the wire: oversized and malformed requests, bad percent-encoding,
// duplicate parameters, invalid UTF-8, SQL and HTML metacharacters in every free-text field the
// sign-in and token flows read, forged session cookies and forged tokens. Each row states the
// answer the server gives; after each one the server must still be healthy, and a refused
// request must leave nothing behind (rows counted by the test tool, or the code, refresh token
// or session it touched still working).
import assert from 'node:assert/strict';
import { createHash, createPublicKey, generateKeyPairSync, randomBytes, randomUUID } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';

import {
  Agent,
  alertText,
  assembleJwt,
  b64url,
  decodeJwt,
  hasHtmlMeta,
  htmlUnescape,
  inputValues,
  rawExchange,
  rawRequest,
  signHs256,
  signRs256,
  testTool,
} from './lib/hostile.js';
import { startServer } from './lib/server.js';

// A file, so that the test tool and the server see the same database.
const dbDir = mkdtempSync(path.join(os.tmpdir(), 'quillora-e2e-hostile-'));
after(() => rmSync(dbDir, { recursive: true, force: true }));
const database = { type: 'sqlite', file: path.join(dbDir, 'quillora.db') };

const server = await startServer({ name: 'hostile', database });
after(() => server.stop());
const tool = testTool(database);

const kRedirect = 'http://127.0.0.1:9/callback';
const kElsewhere = 'http://127.0.0.1:9/elsewhere';
const kPublic = 'hostile-public';
const kConfidential = 'hostile-confidential';
// At least 32 bytes: an encrypted logout hint is keyed with the secret's first 32.
const kSecret = `Conf-${randomBytes(24).toString('base64url')}`;
tool.createClient(kPublic, '--redirect-uri', kRedirect);
tool.createClient(kConfidential, '--redirect-uri', kRedirect, '--secret', kSecret, '--client-credentials');

// What a refused request must not have created.
const kStoredTables = [
  'users',
  'user_sessions',
  'user_session_clients',
  'user_consents',
  'codes',
  'refresh_tokens',
  'clients',
];

// Free text an attacker types: SQL that would widen a WHERE clause or end a statement, markup
// that would run if echoed raw, and template syntax that must not be evaluated twice.
const kPayloads = [
  `' OR '1'='1`,
  `${server.admin.email}' --`,
  `"; DROP TABLE users; --`,
  `' UNION SELECT private_key_pem FROM key_pairs --`,
  `<script>alert(1)</script>`,
  `"><img src=x onerror=alert(1)>`,
  `'><svg onload=alert(1)>`,
  `{{appName}}{{{csrfField}}}`,
  `&lt;b&gt; & &amp;`,
];

const kBadVerifier = 'Invalid code_verifier (PKCE).';
const kBadRedirect = 'Invalid redirect_uri.';
const kUnsupportedGrant = 'Unsupported grant_type.';
const kAuthFailed = 'Client authentication failed.';

const kTransportText = {
  400: '400 Bad Request',
  413: '413 Payload Too Large',
  431: '431 Request Header Fields Too Large',
};

// ---- helpers ---------------------------------------------------------------------------------

async function assertServing(row = '') {
  assert.ok(server.running, `the server is still running after ${row}`);
  const res = await fetch(server.url('/health'));
  assert.equal(res.status, 200, `GET /health after ${row}`);
  assert.equal(await res.text(), 'healthy');
}

// Runs the rows, then checks that none of them stored anything.
async function nothingStored(rows, tables = kStoredTables) {
  const before = tool.counts(tables);
  await rows();
  assert.deepEqual(tool.counts(tables), before, 'refused requests stored nothing');
}

function pkce() {
  const verifier = randomBytes(32).toString('base64url');
  return { verifier, challenge: createHash('sha256').update(verifier).digest('base64url') };
}

function authorizeParams(clientId, overrides = {}) {
  const { verifier, challenge } = pkce();
  return {
    verifier,
    params: {
      client_id: clientId,
      redirect_uri: kRedirect,
      response_type: 'code',
      code_challenge_method: 'S256',
      code_challenge: challenge,
      scope: 'openid',
      state: randomBytes(6).toString('hex'),
      nonce: randomBytes(6).toString('hex'),
      ...overrides,
    },
  };
}

// Entries rather than an object, so that a parameter can be given twice.
function authorizePath(params) {
  return `/auth/authorize?${new URLSearchParams(params)}`;
}

// A second device: signing in on the one the signed-in browser below uses would replace its
// user session (one session per user and device).
const kOtherDevice = {
  'User-Agent': 'Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:121.0) Gecko/20100101 Firefox/121.0',
};

// An agent with an authorization request in progress, on the password page.
// The rows below are many wrong sign-ins from one address on purpose. The guessing limit (tested
// in its own suites) would answer them with a wait instead of the refusal each row is about, so
// its counts are cleared whenever a row takes the password form.
async function agentOnPasswordPage() {
  tool.forgetSignInFailures();
  const agent = new Agent(server.baseUrl, { headers: kOtherDevice });
  const res = await agent.get(authorizePath(authorizeParams(kPublic).params));
  assert.equal(res.status, 302);
  assert.equal(new URL(res.location).pathname, '/auth/pwd');
  const page = await agent.get('/auth/pwd');
  assert.equal(page.status, 200);
  return { agent, csrf: inputValues(page.text).csrf_token };
}

async function csrfToken(agent) {
  tool.forgetSignInFailures();
  return inputValues((await agent.get('/auth/pwd')).text).csrf_token;
}

async function submitPassword(agent, email, password) {
  return agent.post('/auth/pwd', { email, password, csrf_token: await csrfToken(agent) });
}

// The code the client receives for this agent, signing in on the way when needed.
async function obtainCode(agent, clientId, overrides = {}) {
  const { verifier, params } = authorizeParams(clientId, overrides);
  let res = await agent.get(authorizePath(params));
  assert.equal(res.status, 302, res.text);
  let signedIn = false;
  if (new URL(res.location).pathname === '/auth/pwd') {
    res = await submitPassword(agent, server.admin.email, server.admin.password);
    assert.equal(res.status, 302, res.text);
    signedIn = true;
  }
  assert.equal(new URL(res.location).pathname, '/auth/consent');
  res = await agent.get(res.location);
  assert.equal(res.status, 302, res.text);
  const callback = new URL(res.location);
  assert.equal(`${callback.origin}${callback.pathname}`, kRedirect);
  return { code: callback.searchParams.get('code'), verifier, signedIn };
}

// POST /auth/token; `form` is an object, entries, URLSearchParams, encoded text or bytes.
async function tokenRequest(form, headers = {}, pathAndQuery = '/auth/token') {
  const encoded = typeof form === 'string' || Buffer.isBuffer(form) ? form : new URLSearchParams(form).toString();
  const res = await fetch(server.url(pathAndQuery), {
    method: 'POST',
    headers: { 'content-type': 'application/x-www-form-urlencoded', ...headers },
    body: encoded,
  });
  const text = await res.text();
  let json;
  try {
    json = JSON.parse(text);
  } catch {
    json = undefined;
  }
  return { status: res.status, headers: res.headers, text, json };
}

function codeGrant({ code, verifier }, clientId = kPublic, extra = {}) {
  return {
    grant_type: 'authorization_code',
    client_id: clientId,
    code,
    redirect_uri: kRedirect,
    code_verifier: verifier,
    ...extra,
  };
}

function refreshGrant(refreshToken, extra = {}) {
  return { grant_type: 'refresh_token', client_id: kPublic, refresh_token: refreshToken, ...extra };
}

function clientCredentials(extra = {}) {
  return { grant_type: 'client_credentials', client_id: kConfidential, client_secret: kSecret, ...extra };
}

// An OAuth JSON error; the body never carries raw HTML metacharacters.
function assertOAuthError(res, status, error, description, row = '') {
  assert.equal(res.status, status, `${row}: ${res.text}`);
  assert.match(res.headers.get('content-type') ?? '', /^application\/json/, row);
  assert.doesNotMatch(res.text, /[<>&]/, `${row}: < > & are escaped in JSON`);
  assert.ok(res.json, `${row}: the body is JSON`);
  if (error instanceof RegExp) assert.match(res.json.error, error, row);
  else assert.equal(res.json.error, error, row);
  if (description instanceof RegExp) assert.match(res.json.error_description, description, row);
  else if (description !== undefined) assert.equal(res.json.error_description, description, row);
}

// A page that shows `value` must show it escaped: never raw where markup could begin.
function assertEscaped(html, value, row = '') {
  if (hasHtmlMeta(value)) assert.ok(!html.includes(value), `${row}: ${JSON.stringify(value)} appears unescaped`);
}

const basic = (credentials) => `Basic ${Buffer.from(credentials).toString('base64')}`;
const escapeRegExp = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// ---- the signed-in browser and its tokens that later rows tamper with -------------------------

const main = new Agent(server.baseUrl);
const firstCode = await obtainCode(main, kPublic);
assert.ok(firstCode.signedIn);
const firstExchange = await tokenRequest(codeGrant(firstCode));
assert.equal(firstExchange.status, 200, firstExchange.text);
const tokens = firstExchange.json;
const access = decodeJwt(tokens.access_token);
const idToken = decodeJwt(tokens.id_token);

const certs = await (await fetch(server.url('/certs'))).json();
const currentJwk = certs.keys.find((key) => key.kid === access.header.kid);
const serverPublicKey = createPublicKey({
  key: { kty: currentJwk.kty, n: currentJwk.n, e: currentJwk.e },
  format: 'jwk',
});
const otherKey = generateKeyPairSync('rsa', { modulusLength: 2048 }).privateKey;
const now = () => Math.floor(Date.now() / 1000);

// Tokens no one should accept, each built from a genuine one (header and claims).
function forgedTokens({ header, payload, signature }) {
  const [h, p] = [b64url(JSON.stringify(header)), b64url(JSON.stringify(payload))];
  const tampered = { ...payload, sub: randomUUID(), scope: `${payload.scope ?? ''} authserver:admin-website` };
  const hs256 = { ...header, alg: 'HS256' };
  const withoutExp = Object.fromEntries(Object.entries(payload).filter(([claim]) => claim !== 'exp'));
  return [
    ['alg none without a signature', assembleJwt({ alg: 'none', typ: 'JWT' }, payload)],
    ['alg None with the genuine signature', assembleJwt({ ...header, alg: 'None' }, payload, signature)],
    ['alg NONE, claims tampered', assembleJwt({ alg: 'NONE' }, tampered)],
    [
      'HS256 keyed with the public key (PEM)',
      signHs256(hs256, payload, serverPublicKey.export({ type: 'spki', format: 'pem' })),
    ],
    [
      'HS256 keyed with the public key (PKCS#1 PEM)',
      signHs256(hs256, payload, serverPublicKey.export({ type: 'pkcs1', format: 'pem' })),
    ],
    [
      'HS256 keyed with the public key (DER)',
      signHs256(hs256, payload, serverPublicKey.export({ type: 'spki', format: 'der' })),
    ],
    ['RS256 signed by another key under the same kid', signRs256(header, payload, otherKey)],
    ['claims tampered, genuine signature', `${h}.${b64url(JSON.stringify(tampered))}.${signature}`],
    ['signature truncated', `${h}.${p}.${signature.slice(0, -12)}`],
    ['signature removed', `${h}.${p}.`],
    ['two segments', `${h}.${p}`],
    ['four segments', `${h}.${p}.${signature}.${signature}`],
    ['padded base64url', `${h}=.${p}.${signature}`],
    ['not base64url', '!!!.???.***'],
    ['header is a JSON array', `${b64url('[]')}.${p}.${signature}`],
    ['header is not JSON', `${b64url("{'alg':'RS256'")}.${p}.${signature}`],
    // Signed with the server's own key, so only the claims can be what is refused.
    ['expired, genuine key', tool.signToken({ ...payload, iat: now() - 7200, exp: now() - 3600 })],
    ['not valid before an hour from now, genuine key', tool.signToken({ ...payload, nbf: now() + 3600 })],
    ['exp as text, genuine key', tool.signToken({ ...payload, exp: String(now() + 3600) })],
    ['no exp, genuine key', tool.signToken(withoutExp)],
  ];
}

// ---- transport limits ------------------------------------------------------------------------

test('oversized and malformed requests are refused before routing, and the server keeps serving', async () => {
  const kib = 1024;
  const formHeaders = { 'Content-Type': 'application/x-www-form-urlencoded' };
  const chunked = (size) => {
    const chunk = Buffer.alloc(64 * kib, 'a');
    const parts = [];
    for (let left = size; left > 0; left -= chunk.length) {
      const piece = chunk.subarray(0, Math.min(chunk.length, left));
      parts.push(Buffer.from(`${piece.length.toString(16)}\r\n`), piece, Buffer.from('\r\n'));
    }
    parts.push(Buffer.from('0\r\n\r\n'));
    return Buffer.concat(parts);
  };
  const formOf = (size) => {
    const head = 'grant_type=authorization_code&pad=';
    return head + 'a'.repeat(size - head.length);
  };
  const manyHeaders = Object.fromEntries(Array.from({ length: 200 }, (_, i) => [`X-Pad-${i}`, 'b'.repeat(100)]));
  const announced = rawRequest('POST', '/auth/token', {
    headers: { ...formHeaders, 'Content-Length': String(2 * kib * kib) },
  });
  const rows = [
    ['one header of 17 KiB', rawRequest('GET', '/health', { headers: { 'X-Pad': 'a'.repeat(17 * kib) } }), 431],
    ['200 headers of 100 bytes', rawRequest('GET', '/health', { headers: manyHeaders }), 431],
    ['a query string of 20 KiB', rawRequest('GET', `/auth/authorize?state=${'s'.repeat(20 * kib)}`), 431],
    ['a cookie of 32 KiB', rawRequest('GET', '/auth/pwd', { headers: { Cookie: `q=${'c'.repeat(32 * kib)}` } }), 431],
    ['a body announced at 2 MiB', Buffer.concat([announced, Buffer.alloc(kib, 'a')]), 413],
    [
      'a body of 1 MiB + 1 byte',
      rawRequest('POST', '/auth/token', { headers: formHeaders, body: formOf(kib * kib + 1) }),
      413,
    ],
    [
      'a chunked body of 1 MiB + 1 byte',
      rawRequest('POST', '/auth/token', {
        headers: { ...formHeaders, 'Transfer-Encoding': 'chunked' },
        body: chunked(kib * kib + 1),
      }),
      413,
    ],
    ['a request line that is not HTTP', Buffer.from('GARBAGE\r\n\r\n'), 400],
    ['HTTP/1.1 without Host', Buffer.from('GET /health HTTP/1.1\r\nConnection: close\r\n\r\n'), 400],
    ['a Content-Length of abc', rawRequest('POST', '/auth/token', { headers: { 'Content-Length': 'abc' } }), 400],
    ['a header line without a colon', Buffer.from('GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nNoColon\r\n\r\n'), 400],
  ];
  await nothingStored(async () => {
    for (const [row, bytes, status] of rows) {
      const res = await rawExchange(server.port, bytes);
      assert.equal(res.status, status, `${row}: ${res.statusLine}`);
      assert.equal(res.body, kTransportText[status], row);
      assert.deepEqual(res.headers.connection, ['close'], row);
      await assertServing(row);
    }
  }, [...kStoredTables, 'http_sessions']);

  // Just inside the limits the request reaches its handler.
  const atLimit = await rawExchange(
    server.port,
    rawRequest('POST', '/auth/token', { headers: formHeaders, body: formOf(kib * kib) }),
  );
  assert.equal(atLimit.status, 400);
  assert.deepEqual(JSON.parse(atLimit.body), {
    error: 'invalid_request',
    error_description: 'Missing required client_id parameter.',
  });
  const bigHeader = await rawExchange(
    server.port,
    rawRequest('GET', '/health', { headers: { 'X-Pad': 'a'.repeat(15 * kib) } }),
  );
  assert.equal(bigHeader.status, 200);
  assert.equal(bigHeader.body, 'healthy');
});

test('bad percent-encoding in a path, a query or a form is refused before any handler runs', async () => {
  const headers = { 'Content-Type': 'application/x-www-form-urlencoded' };
  const rows = [
    ['a query value with %zz', rawRequest('GET', '/auth/authorize?client_id=%zz')],
    ['a query ending in %', rawRequest('GET', `/auth/authorize?client_id=${kPublic}&state=abc%`)],
    ['a query ending in %4', rawRequest('GET', `/auth/authorize?client_id=${kPublic}&state=%4`)],
    ['a query key with %G0', rawRequest('GET', '/auth/authorize?%G0=1')],
    ['a path with %ZZ', rawRequest('GET', '/auth/%ZZ')],
    ['a path with a cut escape', rawRequest('GET', '/auth/authorize%2')],
    ['a token form with %GG', rawRequest('POST', '/auth/token', { headers, body: 'grant_type=x&client_id=%GG' })],
    ['a token form ending in %', rawRequest('POST', '/auth/token', { headers, body: `client_id=${kPublic}&code=%` })],
    ['a password form with %%', rawRequest('POST', '/auth/pwd', { headers, body: 'email=%%&password=x' })],
  ];
  await nothingStored(async () => {
    for (const [row, bytes] of rows) {
      const res = await rawExchange(server.port, bytes);
      assert.equal(res.status, 400, `${row}: ${res.statusLine}`);
      assert.equal(res.body, kTransportText[400], row);
      await assertServing(row);
    }
  }, [...kStoredTables, 'http_sessions']);
});

// ---- duplicate parameters --------------------------------------------------------------------

test('a parameter given twice counts with its first value, and no error goes to the second redirect URI', async () => {
  const { params } = authorizeParams(kPublic, { response_type: 'token' });
  const withTwo = (name, first, second) => [
    ...Object.entries(params).filter(([key]) => key !== name),
    [name, first],
    [name, second],
  ];
  const anonymous = (pathAndQuery) => new Agent(server.baseUrl).get(pathAndQuery);

  await nothingStored(async () => {
    // The registered URI first: the refusal goes there, and only there.
    let res = await anonymous(authorizePath(withTwo('redirect_uri', kRedirect, kElsewhere)));
    assert.equal(res.status, 302);
    let location = new URL(res.location);
    assert.equal(`${location.origin}${location.pathname}`, kRedirect);
    assert.equal(location.searchParams.get('error'), 'invalid_request');
    assert.ok(!res.location.includes('elsewhere'));

    // An unregistered URI first: the error page, no redirect at all.
    res = await anonymous(authorizePath(withTwo('redirect_uri', kElsewhere, kRedirect)));
    assert.equal(res.status, 200);
    assert.equal(res.location, null);
    assert.equal(
      alertText(res.text),
      'Invalid redirect_uri parameter. The client does not have this redirect uri configured.',
    );

    res = await anonymous(authorizePath(withTwo('client_id', 'no-such-client', kPublic)));
    assert.equal(res.status, 200);
    assert.equal(alertText(res.text), "We couldn't find a client associated with the provided client_id.");

    res = await anonymous(authorizePath(withTwo('state', 'first', 'second')));
    location = new URL(res.location);
    assert.deepEqual(location.searchParams.getAll('state'), ['first']);
    await assertServing('duplicate authorize parameters');
  });

  // At the token endpoint a bogus first code hides the real one, which stays usable.
  const grant = await obtainCode(main, kPublic);
  const twoCodes = new URLSearchParams(codeGrant(grant));
  twoCodes.delete('code');
  twoCodes.append('code', 'not-a-code');
  twoCodes.append('code', grant.code);
  await nothingStored(async () => {
    assertOAuthError(await tokenRequest(twoCodes), 400, 'invalid_grant', 'Code is invalid.', 'code twice');
    // The body wins over the query string.
    const res = await tokenRequest(
      { ...codeGrant(grant), grant_type: 'password' },
      {},
      '/auth/token?grant_type=authorization_code',
    );
    assertOAuthError(res, 400, 'unsupported_grant_type', 'Unsupported grant_type.', 'grant_type in body and query');
  });
  assert.equal((await tokenRequest(codeGrant(grant))).status, 200, 'the code was not spent by the refusals');
  await assertServing('duplicate token parameters');
});

// ---- invalid UTF-8 ---------------------------------------------------------------------------

test('invalid UTF-8 in the password form and the token form is refused like any wrong value', async () => {
  const { agent } = await agentOnPasswordPage();
  const grant = await obtainCode(main, kPublic);
  // Fields as encoded text or raw bytes; the CSRF token goes last.
  const post = async (fields) => {
    const csrf = Buffer.from(`&csrf_token=${encodeURIComponent(await csrfToken(agent))}`);
    return agent.request('/auth/pwd', {
      method: 'POST',
      headers: { 'content-type': 'application/x-www-form-urlencoded' },
      body: Buffer.concat([Buffer.from(fields), csrf]),
    });
  };
  const email = encodeURIComponent(server.admin.email);
  const password = encodeURIComponent(server.admin.password);
  const pwdRows = [
    ['an e-mail of lone continuation bytes', 'email=%80%BF%FE%FF&password=x'],
    ['an e-mail with an overlong slash', `email=${email}%C0%AF&password=x`],
    ['a password with a broken sequence', `email=${email}&password=%C3%28${password}`],
    ['a password with an encoded surrogate', `email=${email}&password=%ED%A0%80`],
    ['a password of raw 0xFF 0xFE', Buffer.from(`email=${email}&password=\xff\xfe`, 'latin1')],
  ];
  const grantWith = (name, encoded) =>
    new URLSearchParams(codeGrant(grant)).toString().replace(new RegExp(`${name}=[^&]*`), `${name}=${encoded}`);
  const tokenRows = [
    ['client_id', 'grant_type=authorization_code&client_id=%FF%FE', 'invalid_request', 'Client does not exist.'],
    ['code', grantWith('code', '%FF%FE'), 'invalid_grant', 'Code is invalid.'],
    ['code_verifier', grantWith('code_verifier', '%ED%A0%80%C0%80'), 'invalid_grant', 'Invalid code_verifier (PKCE).'],
    ['redirect_uri', grantWith('redirect_uri', `${encodeURIComponent(kRedirect)}%FF`), 'invalid_grant', kBadRedirect],
    [
      'refresh_token',
      `grant_type=refresh_token&client_id=${kPublic}&refresh_token=%FF.%FE.%FD`,
      'invalid_grant',
      /^The refresh token is invalid \(.+\)\.$/,
    ],
    ['grant_type', `grant_type=%FFrefresh_token&client_id=${kPublic}`, 'unsupported_grant_type', kUnsupportedGrant],
  ];
  await nothingStored(async () => {
    for (const [row, fields] of pwdRows) {
      const res = await post(fields);
      assert.equal(res.status, 200, `${row}: ${res.text.slice(0, 200)}`);
      assert.equal(alertText(res.text), 'Authentication failed.', row);
      await assertServing(row);
    }
    for (const [row, body, error, description] of tokenRows) {
      assertOAuthError(await tokenRequest(body), 400, error, description, row);
      await assertServing(row);
    }
    // An error sent back to the client carries the state's bytes as they came.
    const { params } = authorizeParams(kPublic, { response_type: 'bad' });
    const target = authorizePath(params).replace(/state=[^&]*/, 'state=%FF%FEok');
    const res = await new Agent(server.baseUrl).get(target);
    assert.equal(res.status, 302);
    assert.match(res.location, /[?&]state=%FF%FEok(&|$)/);
    await assertServing('a state of invalid UTF-8');
  });
  assert.equal((await tokenRequest(codeGrant(grant))).status, 200, 'the code was not spent by the refusals');
});

// ---- SQL and HTML metacharacters -------------------------------------------------------------

test('metacharacters typed into the sign-in form are data: no sign-in, and the e-mail comes back escaped', async () => {
  const { agent } = await agentOnPasswordPage();
  await nothingStored(async () => {
    for (const payload of kPayloads) {
      for (const [email, password] of [
        [payload, server.admin.password],
        [server.admin.email, payload],
      ]) {
        const row = `email ${JSON.stringify(email)}, password ${JSON.stringify(password)}`;
        const res = await submitPassword(agent, email, password);
        assert.equal(res.status, 200, row);
        assert.equal(alertText(res.text), 'Authentication failed.', row);
        assert.equal(inputValues(res.text).email, email, `${row}: the e-mail is shown as typed`);
        assertEscaped(res.text, email, row);
        assert.doesNotMatch(res.text, /<script>alert|<img src=x|<svg onload/i, row);
        await assertServing(row);
      }
    }
  });
  // The user record the attempts aimed at is intact.
  const res = await submitPassword(agent, server.admin.email, server.admin.password);
  assert.equal(res.status, 302);
  assert.equal(new URL(res.location).pathname, '/auth/consent');
});

test('metacharacters in the authorize request are refused or passed on, escaped in every response mode', async () => {
  const anonymous = (params) => new Agent(server.baseUrl).get(authorizePath(params));
  await nothingStored(async () => {
    for (const payload of kPayloads) {
      // state, echoed with an error in the three response modes.
      for (const mode of ['query', 'fragment', 'form_post']) {
        const row = `state ${JSON.stringify(payload)} (${mode})`;
        const res = await anonymous(
          authorizeParams(kPublic, { response_type: 'token', response_mode: mode, state: payload }).params,
        );
        let answer;
        if (mode === 'form_post') {
          assert.equal(res.status, 200, row);
          assert.equal(/<form method="post" action="([^"]*)"/.exec(res.text)?.[1], kRedirect, row);
          assertEscaped(res.text, payload, row);
          assert.doesNotMatch(res.text, /<script|<img|<svg/i, `${row}: no element comes from the input`);
          answer = inputValues(res.text);
        } else {
          assert.equal(res.status, 302, row);
          assert.doesNotMatch(res.location, /[<>"'\s]/, `${row}: the Location is percent-encoded`);
          const location = new URL(res.location);
          assert.equal(`${location.origin}${location.pathname}`, kRedirect, row);
          const query = mode === 'fragment' ? location.hash.slice(1) : location.search;
          answer = Object.fromEntries(new URLSearchParams(query));
        }
        assert.equal(answer.error, 'invalid_request', row);
        assert.equal(answer.state, payload, `${row}: state returned unchanged`);
      }

      // scope: the refusal names the first scope, so it echoes the input.
      {
        const element = payload.trim().split(/\s+/)[0];
        const row = `scope ${JSON.stringify(payload)}`;
        const res = await anonymous(authorizeParams(kPublic, { response_mode: 'form_post', scope: payload }).params);
        assert.equal(res.status, 200, row);
        assertEscaped(res.text, element, row);
        const answer = inputValues(res.text);
        assert.equal(answer.error, 'invalid_scope', row);
        assert.ok(answer.error_description.includes(`'${element}'`), `${row}: ${answer.error_description}`);
      }

      // client_id and redirect_uri: the error page, never a redirect.
      for (const [name, message] of [
        ['client_id', "We couldn't find a client associated with the provided client_id."],
        ['redirect_uri', 'Invalid redirect_uri parameter. The client does not have this redirect uri configured.'],
      ]) {
        const row = `${name} ${JSON.stringify(payload)}`;
        const res = await anonymous(authorizeParams(kPublic, { [name]: payload }).params);
        assert.equal(res.status, 200, row);
        assert.equal(res.location, null, row);
        assert.equal(alertText(res.text), message, row);
        assertEscaped(res.text, payload, row);
      }

      // nonce: not validated, so the request goes on to sign-in.
      const res = await anonymous(authorizeParams(kPublic, { nonce: payload }).params);
      assert.equal(res.status, 302);
      assert.equal(new URL(res.location).pathname, '/auth/pwd');
      await assertServing(`authorize with ${JSON.stringify(payload)}`);
    }
  });
});

test('a state and nonce with metacharacters reach the client and the id token unchanged', async () => {
  const state = `${kPayloads[2]} ${kPayloads[5]}`;
  const nonce = `${kPayloads[0]}${kPayloads[4]}`;
  for (const mode of ['query', 'form_post']) {
    const { verifier, params } = authorizeParams(kPublic, { state, nonce, response_mode: mode });
    let res = await main.get(authorizePath(params));
    assert.equal(new URL(res.location).pathname, '/auth/consent');
    res = await main.get(res.location);
    let answer;
    if (mode === 'form_post') {
      assert.equal(res.status, 200);
      assertEscaped(res.text, state);
      assert.doesNotMatch(res.text, /<script|<img/i);
      answer = inputValues(res.text);
    } else {
      assert.equal(res.status, 302);
      answer = Object.fromEntries(new URL(res.location).searchParams);
    }
    assert.equal(answer.state, state, mode);
    const exchanged = await tokenRequest(codeGrant({ code: answer.code, verifier }));
    assert.equal(exchanged.status, 200, exchanged.text);
    assert.doesNotMatch(exchanged.text, /[<>&]/);
    assert.equal(decodeJwt(exchanged.json.id_token).payload.nonce, nonce, mode);
  }
});

test('metacharacters in every token request field are refused with the documented error', async () => {
  const grant = await obtainCode(main, kPublic);
  const refreshed = await tokenRequest(refreshGrant(tokens.refresh_token));
  assert.equal(refreshed.status, 200, refreshed.text);
  const refreshToken = refreshed.json.refresh_token;
  const reviewSecret = 'Client authentication failed. Please review your client_secret.';

  await nothingStored(async () => {
    for (const payload of kPayloads) {
      const element = payload.trim().split(/\s+/)[0];
      const rows = [
        ['client_id', { ...codeGrant(grant), client_id: payload }, 'invalid_request', 'Client does not exist.'],
        ['code', { ...codeGrant(grant), code: payload }, 'invalid_grant', 'Code is invalid.'],
        ['code_verifier', { ...codeGrant(grant), code_verifier: payload }, 'invalid_grant', kBadVerifier],
        ['redirect_uri', { ...codeGrant(grant), redirect_uri: payload }, 'invalid_grant', 'Invalid redirect_uri.'],
        ['grant_type', { ...codeGrant(grant), grant_type: payload }, 'unsupported_grant_type', kUnsupportedGrant],
        [
          'client_secret of a public client',
          { ...codeGrant(grant), client_secret: payload },
          'invalid_request',
          /^This client is configured as public/,
        ],
        [
          'client_secret (client credentials)',
          clientCredentials({ client_secret: payload }),
          'invalid_client',
          'Client authentication failed.',
        ],
        [
          'client_secret (refresh)',
          refreshGrant(refreshToken, { client_id: kConfidential, client_secret: payload }),
          'invalid_grant',
          reviewSecret,
        ],
        [
          'scope (client credentials)',
          clientCredentials({ scope: payload }),
          /^invalid_(scope|request)$/,
          new RegExp(`'${escapeRegExp(element)}'`),
        ],
        [
          'scope (refresh)',
          refreshGrant(refreshToken, { scope: payload }),
          'invalid_grant',
          /^Scope '.*' is not recognized\. The original access token does not grant/,
        ],
        ['refresh_token', refreshGrant(payload), 'invalid_grant', /^The refresh token is invalid \(.+\)\.$/],
      ];
      for (const [field, form, error, description] of rows) {
        const row = `${field} ${JSON.stringify(payload)}`;
        assertOAuthError(await tokenRequest(form), 400, error, description, row);
        await assertServing(row);
      }
    }
  });
  // Neither the code nor the refresh token was spent by the refusals.
  assert.equal((await tokenRequest(codeGrant(grant))).status, 200);
  assert.equal((await tokenRequest(refreshGrant(refreshToken))).status, 200);
});

test('a request identifier sent by the client is shown escaped on the error page', async () => {
  // A client without permissions asking for a client-credentials token: the issuance fails
  // and the answer is the error page, which shows the request identifier.
  for (const requestId of kPayloads.filter(hasHtmlMeta)) {
    const res = await fetch(server.url('/auth/token'), {
      method: 'POST',
      headers: { 'content-type': 'application/x-www-form-urlencoded', 'X-Request-Id': requestId },
      body: new URLSearchParams(clientCredentials()).toString(),
    });
    const html = await res.text();
    assert.equal(res.status, 500, requestId);
    assert.match(res.headers.get('content-type') ?? '', /^text\/html/);
    assertEscaped(html, requestId, requestId);
    const shown = [...html.matchAll(/<code\b[^>]*>([^<]*)<\/code>/g)].map(([, text]) => htmlUnescape(text));
    assert.ok(shown.includes(requestId), `${requestId}: the page shows the identifier (${shown})`);
    await assertServing(`X-Request-Id ${requestId}`);
  }
});

test('values as large as the limits allow are refused like small wrong ones', async () => {
  const half = 'x'.repeat(512 * 1024);
  const grant = await obtainCode(main, kPublic);
  // A header segment of balanced brackets nested 150,000 deep: more than a parser that recursed
  // through the stack would survive.
  const nested = `${b64url('['.repeat(150_000) + ']'.repeat(150_000))}.e30.c2ln`;
  const { agent } = await agentOnPasswordPage();
  await nothingStored(async () => {
    for (const [row, email, password] of [
      ['a 512 KiB e-mail', half, 'x'],
      ['a 512 KiB password', server.admin.email, half],
      ['the password followed by 512 KiB', server.admin.email, server.admin.password + half],
    ]) {
      const res = await submitPassword(agent, email, password);
      assert.equal(res.status, 200, row);
      assert.equal(alertText(res.text), 'Authentication failed.', row);
      await assertServing(row);
    }
    const rows = [
      ['a 512 KiB client_id', { ...codeGrant(grant), client_id: half }, 'invalid_request', 'Client does not exist.'],
      ['a 512 KiB code', { ...codeGrant(grant), code: half }, 'invalid_grant', 'Code is invalid.'],
      ['a 512 KiB code_verifier', { ...codeGrant(grant), code_verifier: half }, 'invalid_grant', kBadVerifier],
      ['a 512 KiB client_secret', clientCredentials({ client_secret: half }), 'invalid_client', kAuthFailed],
      ['a 512 KiB scope', clientCredentials({ scope: half }), 'invalid_scope', /^Invalid scope format: 'x+'\./],
      [
        'a refresh token nested 150,000 deep',
        refreshGrant(nested),
        'invalid_grant',
        'The refresh token is invalid (token is malformed: header is not a JSON object).',
      ],
    ];
    for (const [row, form, error, description] of rows) {
      assertOAuthError(await tokenRequest(form), 400, error, description, row);
      await assertServing(row);
    }
    const longBasic = await tokenRequest(
      { grant_type: 'client_credentials' },
      { Authorization: basic(`${'y'.repeat(11_000)}:z`) },
    );
    assertOAuthError(longBasic, 401, 'invalid_request', 'Client does not exist.', 'an 11 KiB Basic client id');
    const longBearer = await fetch(server.url('/userinfo'), {
      headers: { Authorization: `Bearer ${b64url('['.repeat(11_000))}.e30.c2ln` },
    });
    assert.equal(longBearer.status, 401);
    await assertServing('long Authorization headers');
  });
  assert.equal((await tokenRequest(codeGrant(grant))).status, 200, 'the code was not spent by the refusals');
});

// ---- session cookies and CSRF ----------------------------------------------------------------

test('forged, truncated and tampered session cookies are dropped and the request repeated without them', async () => {
  const genuine = main.cookies.get('quillora');
  assert.ok(genuine, 'the signed-in browser holds a session cookie');
  const middle = Math.floor(genuine.length / 2);
  const flipped = genuine.slice(0, middle) + (genuine[middle] === 'A' ? 'B' : 'A') + genuine.slice(middle + 1);
  const forgeries = [
    ['not base64', 'garbage!'],
    ['truncated by 8 characters', genuine.slice(0, -8)],
    ['cut in half', genuine.slice(0, middle)],
    ['one character changed', flipped],
    ['a character appended', `${genuine}A`],
    ['4 KiB of base64', 'QUFB'.repeat(1024)],
    ['three fields of nothing', '||'],
    ['empty', ''],
  ];
  const target = authorizePath(authorizeParams(kPublic).params);
  const withCookie = (value) => {
    const agent = new Agent(server.baseUrl);
    agent.cookies.set('quillora', value);
    return agent;
  };

  await nothingStored(async () => {
    for (const [row, value] of forgeries) {
      const agent = withCookie(value);
      const res = await agent.get(target);
      assert.equal(res.status, 302, row);
      assert.equal(res.location, target, `${row}: the same request again`);
      assert.ok(
        res.setCookies.some((c) => /^quillora=;/.test(c) && /Max-Age=0/i.test(c)),
        `${row}: the cookie is expired`,
      );
      assert.ok(!agent.cookies.has('quillora'), row);
      // Repeated without the cookie, the browser is nobody: it has to sign in.
      const again = await agent.get(res.location);
      assert.equal(again.status, 302, row);
      assert.equal(new URL(again.location).pathname, '/auth/pwd', `${row}: not signed in`);

      // Behind the account guard the same: repaired first.
      const account = await withCookie(value).get('/account');
      assert.equal(account.status, 302, row);
      assert.equal(account.location, '/account', row);
      await assertServing(row);
    }

    // The repeat never leaves the server, however the path starts.
    for (const path of ['//127.0.0.2/elsewhere', '/\\127.0.0.2/elsewhere', '///127.0.0.2']) {
      const res = await rawExchange(server.port, rawRequest('GET', path, { headers: { Cookie: 'quillora=garbage' } }));
      assert.equal(res.status, 302, path);
      assert.match(res.headers.location[0], /^\/[^/\\]/, `${path}: Location ${res.headers.location[0]}`);
    }

    // A forged cookie on a form post, with a valid CSRF token: repaired, not signed in.
    const { agent, csrf } = await agentOnPasswordPage();
    agent.cookies.set('quillora', flipped);
    const post = await agent.post('/auth/pwd', {
      email: server.admin.email,
      password: server.admin.password,
      csrf_token: csrf,
    });
    assert.equal(post.status, 302);
    assert.equal(post.location, '/auth/pwd');

    // A script request without a session is refused outright.
    const script = await new Agent(server.baseUrl).get('/account', {
      headers: { 'X-Requested-With': 'XMLHttpRequest' },
    });
    assert.equal(script.status, 401);
    assert.deepEqual(JSON.parse(script.text), { error: 'unauthorized' });
  });

  // The genuine session was not harmed by its forged copies.
  const again = await obtainCode(main, kPublic);
  assert.equal(again.signedIn, false, 'the genuine cookie still names the signed-in session');
});

test('a forged sign-in callback redeems nothing, and the genuine one still completes', async () => {
  const agent = new Agent(server.baseUrl, { headers: kOtherDevice });
  let res = await agent.get('/account');
  for (let hops = 0; hops < 6 && res.status === 302; hops++) {
    const next = new URL(res.location, server.baseUrl);
    res =
      next.pathname === '/auth/pwd'
        ? await submitPassword(agent, server.admin.email, server.admin.password)
        : await agent.get(next.pathname + next.search);
  }
  // The consent step answers the system client with a form that posts the code back here.
  assert.equal(res.status, 200);
  assert.match(res.text, /<form method="post" action="[^"]*\/auth\/callback"/);
  const genuine = inputValues(res.text);
  assert.ok(genuine.code && genuine.state);

  const internalError = async (row, form, who = agent) => {
    const answer = await who.post('/auth/callback', form);
    assert.equal(answer.status, 500, row);
    assert.match(answer.text, /Server error/, row);
    for (const value of Object.values(form)) assertEscaped(answer.text, value, row);
    await assertServing(row);
  };
  await nothingStored(async () => {
    for (const payload of kPayloads.filter(hasHtmlMeta)) {
      await internalError(`anonymous, ${payload}`, { state: payload, code: payload }, new Agent(server.baseUrl));
      await internalError(`state ${payload}`, { ...genuine, state: payload });
      await internalError(`code ${payload}`, { ...genuine, code: payload });
      await internalError(`error ${payload}`, { state: genuine.state, error: payload, error_description: payload });
    }
  }, ['codes', 'refresh_tokens', 'user_sessions', 'users']);

  // The refusals spent neither the code nor the sign-in values kept for it.
  res = await agent.post('/auth/callback', genuine);
  assert.equal(res.status, 302);
  assert.equal(new URL(res.location, server.baseUrl).pathname, '/account');
});

test('a form post without a valid CSRF token is refused with 403', async () => {
  const { agent, csrf } = await agentOnPasswordPage();
  const other = await agentOnPasswordPage();
  const credentials = { email: server.admin.email, password: server.admin.password };
  const notFound = 'Forbidden - CSRF token not found in request\n';
  const invalid = 'Forbidden - CSRF token invalid\n';
  const forgedCookie = new Agent(server.baseUrl, { headers: kOtherDevice });
  forgedCookie.cookies = new Map(agent.cookies);
  forgedCookie.cookies.set('quillora_csrf', `${now()}|${b64url(randomBytes(32))}|${b64url(randomBytes(32))}`);
  const rows = [
    ['no token', agent, credentials, {}, notFound],
    ['an empty token', agent, { ...credentials, csrf_token: '' }, {}, notFound],
    ['markup as token', agent, { ...credentials, csrf_token: '<script>alert(1)</script>' }, {}, notFound],
    ['32 bytes', agent, { ...credentials, csrf_token: randomBytes(32).toString('base64') }, {}, notFound],
    ["another browser's token", agent, { ...credentials, csrf_token: other.csrf }, {}, invalid],
    ["another browser's token in the header", agent, credentials, { 'X-CSRF-Token': other.csrf }, invalid],
    ['64 random bytes', agent, { ...credentials, csrf_token: randomBytes(64).toString('base64') }, {}, invalid],
    ['a forged CSRF cookie', forgedCookie, { ...credentials, csrf_token: csrf }, {}, invalid],
  ];
  await nothingStored(async () => {
    for (const [row, who, form, headers, body] of rows) {
      const res = await who.post('/auth/pwd', form, { headers });
      assert.equal(res.status, 403, row);
      assert.equal(res.text, body, row);
      await assertServing(row);
    }
  });
  // The header alone is enough.
  const res = await agent.post(
    '/auth/pwd',
    { email: server.admin.email, password: 'wrong' },
    { headers: { 'X-CSRF-Token': csrf } },
  );
  assert.equal(res.status, 200);
  assert.equal(alertText(res.text), 'Authentication failed.');
});

// ---- forged tokens ---------------------------------------------------------------------------

test('forged, tampered and expired tokens are refused at /userinfo with invalid_token', async () => {
  const invalid =
    'Access to this resource is denied. Please provide a valid access token in the Authorization header and try again.';
  const call = async (authorization, method = 'GET') => {
    const headers = authorization === undefined ? {} : { Authorization: authorization };
    const res = await fetch(server.url('/userinfo'), { method, headers });
    const text = await res.text();
    return { status: res.status, headers: res.headers, text, json: JSON.parse(text) };
  };
  const refused = async (row, authorization, method) => {
    const res = await call(authorization, method);
    assertOAuthError(res, 401, 'invalid_token', invalid, row);
    assert.match(res.headers.get('www-authenticate') ?? '', /^Bearer error="invalid_token"/, row);
    await assertServing(row);
  };

  const genuine = await call(`Bearer ${tokens.access_token}`);
  assert.equal(genuine.status, 200);
  assert.equal(genuine.json.sub, access.payload.sub);

  await nothingStored(async () => {
    for (const [row, token] of forgedTokens(access)) {
      await refused(row, `Bearer ${token}`);
      await refused(`${row} (POST)`, `Bearer ${token}`, 'POST');
    }
    await refused('no Authorization header', undefined);
    await refused('"Bearer" alone', 'Bearer');
    await refused('"Bearer " and nothing', 'Bearer ');
    await refused('the id token, alg none', `Bearer ${assembleJwt({ alg: 'none' }, idToken.payload)}`);
    const htmlAlg = assembleJwt({ alg: '<script>alert(1)</script>' }, access.payload, access.signature);
    await refused('an HTML alg', `Bearer ${htmlAlg}`);

    // Genuine signatures over claims that do not open userinfo.
    const noScope = await call(`Bearer ${tool.signToken({ ...access.payload, scope: 'hostile:read' })}`);
    assertOAuthError(
      noScope,
      403,
      'insufficient_scope',
      /^The access token is not authorized to access this resource\./,
      'no userinfo scope',
    );
    for (const sub of [randomUUID(), kPayloads[0], kPayloads[3]]) {
      const row = `sub ${JSON.stringify(sub)}`;
      const res = await call(`Bearer ${tool.signToken({ ...access.payload, sub })}`);
      assertOAuthError(res, 500, 'server_error', 'The user could not be found.', row);
      await assertServing(row);
    }
  });
});

test('forged id token hints are refused at logout, and the browser stays signed in', async () => {
  const prefix = 'The id_token_hint parameter is invalid: ';
  const logout = (agent, hint, extra = {}) => {
    const query = new URLSearchParams({ id_token_hint: hint, post_logout_redirect_uri: kRedirect, ...extra });
    return agent.get(`/auth/logout?${query}`);
  };
  const assertLogoutError = (res, message, row) => {
    assert.equal(res.status, 200, `${row}: ${res.location}`);
    assert.equal(res.location, null, row);
    assert.match(res.text, /<title>[^<]*Logout error<\/title>/, row);
    const shown = alertText(res.text);
    if (message instanceof RegExp) assert.match(shown, message, row);
    else assert.equal(shown, message, row);
  };

  await nothingStored(async () => {
    for (const [row, hint] of forgedTokens(idToken).filter(([name]) => !name.startsWith('expired'))) {
      for (const [who, agent] of [
        ['signed in', main],
        ['anonymous', new Agent(server.baseUrl)],
      ]) {
        assertLogoutError(await logout(agent, hint), new RegExp(`^${escapeRegExp(prefix)}\\S`), `${row} (${who})`);
        await assertServing(row);
      }
    }
    // The verifier's message names the algorithm it was given: shown, escaped.
    const htmlAlg = '<script>alert(1)</script>';
    const res = await logout(main, assembleJwt({ alg: htmlAlg }, idToken.payload, idToken.signature));
    assertLogoutError(res, new RegExp(`^${escapeRegExp(prefix)}.*${escapeRegExp(htmlAlg)}`), 'an HTML alg');
    assertEscaped(res.text, htmlAlg, 'an HTML alg');

    // Genuine signatures over claims that do not fit.
    const signed = (claims) => tool.signToken({ ...idToken.payload, ...claims });
    assertLogoutError(
      await logout(main, signed({ iss: kPayloads[4] })),
      `${prefix}the iss claim does not match the issuer of this server.`,
      'foreign iss',
    );
    assertLogoutError(await logout(main, signed({ iss: undefined })), `${prefix}the iss claim is missing.`, 'no iss');
    assertLogoutError(
      await logout(main, signed({ sid: kPayloads[0] })),
      `${prefix}the sid claim does not match the session identifier of the current session.`,
      'foreign sid',
    );
    assertLogoutError(
      await logout(main, tokens.id_token, { post_logout_redirect_uri: kElsewhere }),
      'The post_logout_redirect_uri parameter is invalid: it is not registered as a redirect URI for the client.',
      'unregistered return address',
    );

    // An encrypted hint (client_id given) that is not base64, or does not decrypt.
    assertLogoutError(
      await logout(main, '!!!<b>', { client_id: kConfidential }),
      /^Failed to base64 decode the id_token_hint: /,
      'hint not base64',
    );
    assertLogoutError(
      await logout(main, randomBytes(64).toString('base64'), { client_id: kConfidential }),
      /^Failed to decrypt the id_token_hint: /,
      'hint not decryptable',
    );
  });

  // Still signed in: the next authorization needs no password.
  const again = await obtainCode(main, kPublic);
  assert.equal(again.signedIn, false);

  // An expired hint with a genuine signature is accepted: a relying party logs out with the id
  // token it kept. A browser without a session just goes back to the client.
  const expired = tool.signToken({ ...idToken.payload, iat: now() - 7200, exp: now() - 3600 });
  const res = await logout(new Agent(server.baseUrl), expired, { state: kPayloads[4] });
  assert.equal(res.status, 302);
  const back = new URL(res.location);
  assert.equal(`${back.origin}${back.pathname}`, kRedirect);
  assert.equal(back.searchParams.get('sid'), '');
  assert.equal(back.searchParams.get('state'), kPayloads[4]);
  assert.doesNotMatch(res.location, /[<>"'\s]/);
});

// ---- HTTP Basic client authentication --------------------------------------------------------

test('client credentials in a malformed, doubled or wrong Authorization header are refused', async () => {
  const challenge = 'Basic realm="quillora"';
  const both =
    'Client credentials must be sent either in the Authorization header or in the request body, not both.';
  const failed = kAuthFailed;
  const unknown = 'Client does not exist.';
  const header = basic(`${kConfidential}:${kSecret}`);
  const sqlSecret = basic(`${kConfidential}:${encodeURIComponent(kPayloads[0])}`);
  const confidential = /^This client is configured as confidential \(not public\)/;
  const cc = { grant_type: 'client_credentials' };
  const grant = await obtainCode(main, kConfidential);
  const { client_id: _, ...codeWithoutClient } = codeGrant(grant, kConfidential);
  const rows = [
    // [row, Authorization, form, status, error, description, challenged]
    ['not base64', 'Basic !!!not-base64!!!', cc, 401, 'invalid_client', failed, true],
    ['no colon', basic('no-colon-here'), cc, 401, 'invalid_client', failed, true],
    ['no credentials after the scheme', 'Basic', cc, 401, 'invalid_client', failed, true],
    ['credentials not form-url-encoded', basic(`%zz:${kSecret}`), cc, 401, 'invalid_client', failed, true],
    ['a quote in the client id', basic(`${kConfidential}":${kSecret}`), cc, 401, 'invalid_request', unknown, true],
    ['header and body secret', header, { ...cc, client_secret: kSecret }, 400, 'invalid_request', both, false],
    ['header and another body client_id', header, { ...cc, client_id: kPublic }, 400, 'invalid_request', both, false],
    ['a wrong secret', basic(`${kConfidential}:wrong`), cc, 401, 'invalid_client', failed, true],
    ['an SQL secret', sqlSecret, cc, 401, 'invalid_client', failed, true],
    ['an empty secret', basic(`${kConfidential}:`), cc, 401, 'invalid_request', confidential, true],
    ['an unknown client', basic(`no-such-client:${kSecret}`), cc, 401, 'invalid_request', unknown, true],
    ['an HTML client id', basic(`${encodeURIComponent(kPayloads[4])}:x`), cc, 401, 'invalid_request', unknown, true],
    [
      'a wrong secret for a code',
      basic(`${kConfidential}:wrong`),
      codeWithoutClient,
      401,
      'invalid_grant',
      'Client authentication failed. Please review your client_secret.',
      true,
    ],
  ];
  await nothingStored(async () => {
    for (const [row, authorization, form, status, error, description, challenged] of rows) {
      const res = await tokenRequest(form, { Authorization: authorization });
      assertOAuthError(res, status, error, description, row);
      assert.equal(res.headers.get('www-authenticate'), challenged ? challenge : null, row);
      await assertServing(row);
    }
  });
  // Another scheme is not client authentication: the body's credentials count.
  const bearer = await tokenRequest(clientCredentials({ client_secret: 'wrong' }), { Authorization: 'Bearer abc' });
  assertOAuthError(bearer, 400, 'invalid_client', failed, 'Bearer on the token endpoint');
  assert.equal(bearer.headers.get('www-authenticate'), null);

  // The code survived the refusals and is redeemed with the header's credentials.
  const redeemed = await tokenRequest(codeWithoutClient, {
    Authorization: basic(`${kConfidential}:${encodeURIComponent(kSecret)}`),
  });
  assert.equal(redeemed.status, 200, redeemed.text);
  assert.ok(redeemed.json.access_token);
});

// ---- account area ----------------------------------------------------------------------------

// Signs `agent` in to the account area through the system client and its form_post callback.
async function signInToAccount(agent, pathAndQuery) {
  let res = await agent.get(pathAndQuery);
  for (let hops = 0; hops < 8 && res.status === 302; hops++) {
    const next = new URL(res.location, server.baseUrl);
    res =
      next.pathname === '/auth/pwd'
        ? await submitPassword(agent, server.admin.email, server.admin.password)
        : await agent.get(next.pathname + next.search);
    if (res.status === 200 && /<form method="post" action="[^"]*\/auth\/callback"/.test(res.text)) {
      res = await agent.post('/auth/callback', inputValues(res.text));
    }
  }
  return res;
}

test('metacharacters in the account profile fields are stored as text and shown escaped', async () => {
  const agent = new Agent(server.baseUrl);
  const page = await signInToAccount(agent, '/account/profile');
  assert.equal(page.status, 200);
  const form = /<form\b[^>]*method="post"[^>]*>([\s\S]*?)<\/form>/i.exec(page.text)?.[1] ?? '';
  const fields = [...form.matchAll(/<input\b[^>]*type="text"[^>]*>/gi)]
    .map(([tag]) => /\bname="([^"]+)"/.exec(tag)?.[1])
    .filter(Boolean);
  assert.ok(fields.length, 'the profile form has text fields');
  for (const field of fields) {
    for (const payload of kPayloads) {
      const row = `${field} ${JSON.stringify(payload)}`;
      const values = inputValues((await agent.get('/account/profile')).text);
      const res = await agent.post('/account/profile', { ...values, [field]: payload });
      assert.ok([200, 302].includes(res.status), `${row}: ${res.status}`);
      assertEscaped(res.text, payload, row);
      const shown = await agent.get('/account/profile');
      assert.equal(shown.status, 200, row);
      assertEscaped(shown.text, payload, row);
      assert.doesNotMatch(shown.text, /<script>alert|<img src=x|<svg onload/i, row);
      await assertServing(row);
    }
  }
});
