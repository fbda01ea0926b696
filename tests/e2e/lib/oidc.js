// A relying party on openid-client, confined to loopback servers: discovery plus the pieces
// of an authorization-code request with PKCE (S256) that flow tests build on.
import { createPublicKey, createVerify } from 'node:crypto';

import * as client from 'openid-client';

import { isLoopbackHost } from './paths.js';

export { client };

// The library's every request goes through here, so an RP test cannot reach another host even
// when a document it reads names one.
export function loopbackFetch(url, options) {
  const { hostname } = new URL(url);
  if (!isLoopbackHost(hostname)) {
    return Promise.reject(new Error(`refused request to a host other than this machine: ${url}`));
  }
  return fetch(url, options);
}

/**
 * Runs discovery against a server (its base URL, which is also its issuer) and returns the
 * openid-client Configuration for one client.
 *
 * options:
 *   clientId      the client identifier (default 'e2e-client')
 *   clientSecret  for a confidential client; selects client_secret_post unless `auth` is given
 *   auth          an openid-client ClientAuth (client.ClientSecretBasic(secret), client.None(), ...)
 *   metadata      further client metadata (redirect_uris, ...)
 *   fetch         the fetch behind the library (default: loopbackFetch); it must refuse other
 *                 hosts as loopbackFetch does
 *
 * Plain http is allowed only for loopback hosts, through the library's insecure-requests option.
 * The library also verifies the signature of every id token against the server's key set.
 */
export async function discover(
  baseUrl,
  { clientId = 'e2e-client', clientSecret, auth, metadata = {}, fetch = loopbackFetch } = {},
) {
  const issuer = new URL(baseUrl);
  if (!isLoopbackHost(issuer.hostname)) throw new Error(`not a loopback server: ${baseUrl}`);
  const execute = issuer.protocol === 'http:' ? [client.allowInsecureRequests] : [];
  const clientAuth = auth ?? (clientSecret ? client.ClientSecretPost(clientSecret) : client.None());
  const config = await client.discovery(
    issuer,
    clientId,
    { ...metadata, ...(clientSecret ? { client_secret: clientSecret } : {}) },
    clientAuth,
    { execute, [client.customFetch]: fetch, timeout: 10 },
  );
  client.enableNonRepudiationChecks(config);
  return config;
}

/**
 * A fresh authorization request: the URL to send the browser to, with the state, nonce and
 * PKCE verifier the callback check needs.
 */
export async function authorizationRequest(config, { redirectUri, scope = 'openid', ...params } = {}) {
  const codeVerifier = client.randomPKCECodeVerifier();
  const state = client.randomState();
  const nonce = client.randomNonce();
  const url = client.buildAuthorizationUrl(config, {
    redirect_uri: redirectUri,
    scope,
    response_type: 'code',
    code_challenge: await client.calculatePKCECodeChallenge(codeVerifier),
    code_challenge_method: 'S256',
    state,
    nonce,
    ...params,
  });
  return { url, state, nonce, codeVerifier, redirectUri, scope };
}

// Redeems the code carried by the callback URL the browser landed on (a Request for a
// form_post callback). `request` is what authorizationRequest() returned.
export function redeemCode(config, callback, request) {
  return client.authorizationCodeGrant(config, callback instanceof Request ? callback : new URL(callback), {
    pkceCodeVerifier: request.codeVerifier,
    expectedState: request.state,
    expectedNonce: request.nonce,
    idTokenExpected: request.scope.split(' ').includes('openid'),
  });
}

// The claims of a compact JWT, unverified.
export function decodeJwt(token) {
  const [header, payload] = token.split('.');
  return {
    header: JSON.parse(Buffer.from(header, 'base64url').toString('utf8')),
    claims: JSON.parse(Buffer.from(payload, 'base64url').toString('utf8')),
  };
}

/**
 * Verifies an RS256 token (an access or refresh token, which the library does not check) with
 * the key of the set at the configuration's jwks_uri that its kid names; resolves with its
 * header and claims, and rejects a bad signature, an unknown key or an expired token.
 */
export async function verifyJwt(config, token, fetch = loopbackFetch) {
  const { header, claims } = decodeJwt(token);
  if (header.alg !== 'RS256') throw new Error(`unexpected alg ${header.alg}`);
  const res = await fetch(config.serverMetadata().jwks_uri, { redirect: 'manual' });
  if (res.status !== 200) throw new Error(`GET jwks_uri answered ${res.status}`);
  const jwk = (await res.json()).keys.find((key) => key.kid === header.kid);
  if (!jwk) throw new Error(`no key ${header.kid} in the key set`);
  const [h, p, signature] = token.split('.');
  const valid = createVerify('RSA-SHA256')
    .update(`${h}.${p}`)
    .verify(createPublicKey({ key: jwk, format: 'jwk' }), Buffer.from(signature, 'base64url'));
  if (!valid) throw new Error('the token signature does not verify');
  if (!(claims.exp * 1000 > Date.now())) throw new Error(`the token expired at ${claims.exp}`);
  return { header, claims };
}
