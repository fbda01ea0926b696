// A relying party on openid-client, confined to loopback servers: discovery plus the pieces
// of an authorization-code request with PKCE (S256) that flow tests build on.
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
 *
 * Plain http is allowed only for loopback hosts, through the library's insecure-requests option.
 */
export async function discover(baseUrl, { clientId = 'e2e-client', clientSecret, auth, metadata = {} } = {}) {
  const issuer = new URL(baseUrl);
  if (!isLoopbackHost(issuer.hostname)) throw new Error(`not a loopback server: ${baseUrl}`);
  const execute = issuer.protocol === 'http:' ? [client.allowInsecureRequests] : [];
  const clientAuth = auth ?? (clientSecret ? client.ClientSecretPost(clientSecret) : client.None());
  return client.discovery(
    issuer,
    clientId,
    { ...metadata, ...(clientSecret ? { client_secret: clientSecret } : {}) },
    clientAuth,
    { execute, [client.customFetch]: loopbackFetch, timeout: 10 },
  );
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
