// Reference OpenID provider set up like Quillora's machine-client path, so the benchmark has a
// certified implementation to compare against: one confidential client-credentials client
// (client_secret_post), one resource server issuing RS256 JWT access tokens, discovery and JWKS.
//
//   node server.js [--port N] [--cluster]
//
// Environment:
//   BENCH_PEER_PORT          port when --port is absent (default 8090)
//   BENCH_PEER_KEY           PEM file of the RSA signing key (required)
//   BENCH_PEER_CLIENT_ID     client identifier (default bench-client)
//   BENCH_PEER_CLIENT_SECRET client secret (required)
//   BENCH_PEER_USER_TOKEN    optional: an opaque access token value to seed for /me (userinfo)
//   BENCH_PEER_GRANT_ID      optional: grant id that seeded token belongs to
//
// The seeded user token stands in for one obtained through an interactive sign-in, which this
// setup has no pages for. Every cluster worker seeds the same values, because the default
// storage lives in each process's own memory.
import cluster from 'node:cluster';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import process from 'node:process';

import Provider from 'oidc-provider';

const kHost = '127.0.0.1';
const kResource = 'urn:bench-api';
const kAudience = 'bench-api';
const kScope = 'bench-api:read';
const kUserClientId = 'bench-web';
const kAccountId = 'bench-user';

function parseArgs(argv) {
  const args = { cluster: false, port: Number(process.env.BENCH_PEER_PORT || 8090) };
  for (let i = 0; i < argv.length; i += 1) {
    if (argv[i] === '--cluster') args.cluster = true;
    else if (argv[i] === '--port') args.port = Number(argv[(i += 1)]);
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  if (!Number.isInteger(args.port) || args.port <= 0 || args.port > 65535) {
    throw new Error('a port between 1 and 65535 is required');
  }
  return args;
}

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} must be set`);
  return value;
}

function signingJwk() {
  const pem = fs.readFileSync(required('BENCH_PEER_KEY'));
  const key = crypto.createPrivateKey(pem);
  if (key.asymmetricKeyType !== 'rsa') throw new Error('the signing key must be RSA');
  const jwk = key.export({ format: 'jwk' });
  const thumb = crypto
    .createHash('sha256')
    .update(JSON.stringify({ e: jwk.e, kty: jwk.kty, n: jwk.n }))
    .digest('base64url');
  return { ...jwk, kid: thumb, alg: 'RS256', use: 'sig' };
}

function makeProvider(port) {
  const clientId = process.env.BENCH_PEER_CLIENT_ID || 'bench-client';
  const clientSecret = required('BENCH_PEER_CLIENT_SECRET');
  const issuer = `http://${kHost}:${port}`;

  const provider = new Provider(issuer, {
    clients: [
      {
        client_id: clientId,
        client_secret: clientSecret,
        grant_types: ['client_credentials'],
        response_types: [],
        redirect_uris: [],
        token_endpoint_auth_method: 'client_secret_post',
        scope: kScope,
      },
      {
        // Owner of the seeded user token; never used to sign anybody in.
        client_id: kUserClientId,
        client_secret: crypto.randomBytes(32).toString('base64url'),
        grant_types: ['authorization_code'],
        response_types: ['code'],
        redirect_uris: [`http://${kHost}/callback`],
        token_endpoint_auth_method: 'client_secret_post',
      },
    ],
    jwks: { keys: [signingJwk()] },
    ttl: { Grant: 86400, ClientCredentials: 3600 },
    cookies: { keys: [crypto.randomBytes(32).toString('base64url')] },
    scopes: ['openid', 'profile', 'email', kScope],
    claims: {
      openid: ['sub'],
      profile: ['name', 'given_name', 'family_name', 'updated_at'],
      email: ['email', 'email_verified'],
    },
    features: {
      devInteractions: { enabled: false },
      clientCredentials: { enabled: true },
      introspection: { enabled: false },
      revocation: { enabled: false },
      resourceIndicators: {
        enabled: true,
        defaultResource: async () => kResource,
        useGrantedResource: async () => true,
        getResourceServerInfo: async (_ctx, resourceIndicator) => {
          if (resourceIndicator !== kResource) throw new Provider.errors.InvalidTarget();
          return {
            scope: kScope,
            audience: kAudience,
            accessTokenTTL: 3600,
            accessTokenFormat: 'jwt',
            jwt: { sign: { alg: 'RS256' } },
          };
        },
      },
    },
    findAccount: async (_ctx, sub) => {
      if (sub !== kAccountId) return undefined;
      return {
        accountId: sub,
        claims: async () => ({
          sub,
          name: 'Bench User',
          given_name: 'Bench',
          family_name: 'User',
          updated_at: 1700000000,
          email: 'bench@example.test',
          email_verified: true,
        }),
      };
    },
    renderError: async (ctx, out) => {
      ctx.type = 'application/json';
      ctx.body = out;
    },
  });
  return provider;
}

async function seedUserToken(provider) {
  const token = process.env.BENCH_PEER_USER_TOKEN;
  if (!token) return;
  const grantId = process.env.BENCH_PEER_GRANT_ID || crypto.randomBytes(16).toString('base64url');
  const grant = new provider.Grant({ jti: grantId, accountId: kAccountId, clientId: kUserClientId });
  grant.addOIDCScope('openid profile email');
  await grant.save(86400);
  const client = await provider.Client.find(kUserClientId);
  const at = new provider.AccessToken({
    jti: token,
    accountId: kAccountId,
    client,
    grantId,
    scope: 'openid profile email',
    gty: 'authorization_code',
    expiresIn: 86400,
  });
  // A preset jti skips the step that picks the token format, so name it here.
  at.format = 'opaque';
  await at.save();
}

async function serve(port) {
  const provider = makeProvider(port);
  await seedUserToken(provider);
  const server = provider.listen(port, kHost);
  await new Promise((resolve, reject) => {
    server.once('listening', resolve);
    server.once('error', reject);
  });
  return server;
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  if (args.cluster && cluster.isPrimary) {
    const workers = os.availableParallelism();
    // Workers must agree on the seeded values, so the primary fixes the grant id for all.
    const env = {
      BENCH_PEER_GRANT_ID:
        process.env.BENCH_PEER_GRANT_ID || crypto.randomBytes(16).toString('base64url'),
    };
    let stopping = false;
    for (let i = 0; i < workers; i += 1) cluster.fork(env);
    cluster.on('exit', (worker, code, signal) => {
      if (!stopping) {
        console.error(`worker ${worker.process.pid} exited (${signal || code}); stopping`);
        stopping = true;
        for (const w of Object.values(cluster.workers)) w.kill();
        process.exitCode = 1;
      }
    });
    let listening = 0;
    cluster.on('listening', () => {
      listening += 1;
      if (listening === workers) {
        console.log(`peer cluster listening on http://${kHost}:${args.port} (${workers} workers)`);
      }
    });
    const stop = () => {
      stopping = true;
      for (const w of Object.values(cluster.workers)) w.kill();
    };
    process.on('SIGTERM', stop);
    process.on('SIGINT', stop);
    return;
  }
  const server = await serve(args.port);
  if (!cluster.isWorker) console.log(`peer listening on http://${kHost}:${args.port}`);
  const stop = () => server.close(() => process.exit(0));
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

main().catch((err) => {
  console.error(err.message);
  process.exit(1);
});
