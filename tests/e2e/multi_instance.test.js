// Several instances on one database: simultaneous starts on an empty MariaDB and on an empty
// Galera database, one code raced through two nodes, one session's refresh chains spread over
// two nodes, a node killed under load, and a refresh whose COMMIT ran while its answer was lost. Codes come from the test tool (as a finished
// password sign-in issues them); every token call is plain HTTP to one instance.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { after, before, test } from 'node:test';
import { setTimeout as delay } from 'node:timers/promises';

import { commitCutter } from './lib/commit_cutter.js';
import { createGaleraDatabase } from './lib/galera.js';
import { createTestDatabase, sql } from './lib/mariadb.js';
import { startServer, stopAll } from './lib/server.js';
import { testTool } from './lib/testtool.js';

const kRedirectUri = 'http://127.0.0.1:9/callback';
const kSecret = `s-${randomBytes(12).toString('hex')}`;
const kUser = { email: 'racer@quillora.test', password: `Pw-${randomBytes(9).toString('base64url')}` };

// One token request; a refused connection or a reset answers { status: 0 }.
async function tokenCall(server, params) {
  try {
    const res = await fetch(server.url('/auth/token'), {
      method: 'POST',
      headers: { 'content-type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams({ client_id: 'racer', client_secret: kSecret, ...params }),
      signal: AbortSignal.timeout(20_000),
    });
    const text = await res.text();
    let body;
    try {
      body = JSON.parse(text);
    } catch {
      body = { text: text.slice(0, 200) };
    }
    return { status: res.status, body };
  } catch (err) {
    return { status: 0, body: { text: String(err.cause?.code ?? err.message) } };
  }
}

const pkce = () => {
  const verifier = randomBytes(32).toString('base64url');
  return { verifier, challenge: createHash('sha256').update(verifier).digest('base64url') };
};

// `count` codes of one new user session, all with the same PKCE challenge.
async function issueCodes(database, count) {
  const { verifier, challenge } = pkce();
  const out = await testTool(database, [
    'issue-codes',
    'racer',
    '--user',
    kUser.email,
    '--redirect-uri',
    kRedirectUri,
    '--code-challenge',
    challenge,
    '--count',
    String(count),
  ]);
  return out.split('\n').map((code) => ({ code, verifier }));
}

const exchange = (server, { code, verifier }) =>
  tokenCall(server, { grant_type: 'authorization_code', code, code_verifier: verifier, redirect_uri: kRedirectUri });
const refresh = (server, token) => tokenCall(server, { grant_type: 'refresh_token', refresh_token: token });

// The settings row, the admin user and the key pair a finished seed leaves, read through `run`.
async function seeded(run) {
  const rows = async (statement) => (await run(statement)).trim().split('\n').filter(Boolean);
  return {
    settings: await rows('SELECT id FROM settings'),
    users: await rows('SELECT email FROM users'),
    keys: await rows('SELECT state FROM key_pairs ORDER BY state'),
  };
}

const galera = await createGaleraDatabase('multi');
after(() => galera.release());

test('five instances started at once on an empty database all start and seed it once', async (t) => {
  const admin = { email: 'admin@quillora.test', password: `Adm1n-${randomBytes(9).toString('base64url')}` };
  const mariadb = await createTestDatabase('multi-start');
  t.after(() => mariadb.release());
  const cluster = await createGaleraDatabase('multi-start');
  t.after(() => cluster.release());
  const cases = [
    { name: 'mariadb', databases: Array(5).fill(mariadb), run: (s) => sql(`USE \`${mariadb.database}\`; ${s}`) },
    {
      name: 'galera',
      databases: [0, 1, 2, 0, 1].map((n) => cluster.nodes[n]),
      run: (s) => cluster.sql(`USE \`${cluster.name}\`; ${s}`, 3),
    },
  ];
  for (const { name, databases, run } of cases) {
    const results = await Promise.allSettled(
      databases.map((database, i) =>
        startServer({ name: `start-${name}-${i + 1}`, database, admin }),
      ),
    );
    t.after(() => stopAll(results.filter((r) => r.status === 'fulfilled').map((r) => r.value)));
    assert.deepEqual(
      results.filter((r) => r.status === 'rejected').map((r) => r.reason.message),
      [],
      `${name}: every instance became healthy`,
    );
    const found = await seeded(run);
    assert.equal(found.settings.length, 1, `${name}: one settings row`);
    assert.deepEqual(found.users, [admin.email], `${name}: one admin user`);
    assert.deepEqual(found.keys, ['current', 'next'], `${name}: one current and one next key`);
  }
});

// Instance A on node 1 and B on node 2 of the cluster, for the tests below.
let a;
let b;
before(async () => {
  a = await startServer({ name: 'A', database: galera.nodes[0] });
  b = await startServer({ name: 'B', database: galera.nodes[1] });
  const tool = (...args) => testTool(galera.nodes[0], args);
  await tool('create-resource', 'backend', '--permission', 'read');
  await tool(
    'create-client',
    'racer',
    '--secret',
    kSecret,
    '--redirect-uri',
    kRedirectUri,
    '--client-credentials',
    '--permission',
    'backend:read',
  );
  await tool('create-user', kUser.email, '--password', kUser.password);
});
after(() => stopAll([a, b]));

test('one code raced on two nodes: one exchange succeeds, the other is refused, never a 500', async () => {
  const outcomes = {};
  const wrong = [];
  const kRaces = 200;
  const kBatch = 50; // issued just before use: a code lives 60 seconds
  const kParallel = 5;
  for (let done = 0; done < kRaces; done += kBatch) {
    const codes = await issueCodes(galera.nodes[2], kBatch);
    for (let i = 0; i < codes.length; i += kParallel) {
      await Promise.all(
        codes.slice(i, i + kParallel).map(async (code) => {
          const answers = await Promise.all([exchange(a, code), exchange(b, code)]);
          const key = answers.map((r) => r.status).sort().join('+');
          outcomes[key] = (outcomes[key] ?? 0) + 1;
          const won = answers.filter((r) => r.status === 200);
          const lost = answers.filter((r) => r.status !== 200);
          const refused =
            lost.length === 1 &&
            lost[0].status === 400 &&
            lost[0].body.error === 'invalid_grant' &&
            lost[0].body.error_description === 'Code is invalid.';
          if (won.length !== 1 || !refused || !won[0].body.access_token) wrong.push(answers);
        }),
      );
    }
  }
  console.log(`code races: ${JSON.stringify(outcomes)}`);
  assert.deepEqual(wrong.slice(0, 3), [], `${wrong.length} of ${kRaces} races went wrong`);
});

test('one session refreshed through both nodes at once loses no token', async () => {
  const kChains = 10;
  const kSteps = 30;
  const codes = await issueCodes(galera.nodes[0], kChains);
  const tokens = await Promise.all(
    codes.map(async (code, i) => {
      const answer = await exchange(i % 2 ? b : a, code);
      assert.equal(answer.status, 200, JSON.stringify(answer.body));
      return answer.body.refresh_token;
    }),
  );
  let serverErrors = 0;
  const refusals = [];
  await Promise.all(
    tokens.map(async (first, chain) => {
      let token = first;
      for (let step = 0; step < kSteps; step++) {
        const server = (chain + step) % 2 ? b : a;
        for (let attempt = 1; ; attempt++) {
          const answer = await refresh(server, token);
          if (answer.status === 200) {
            token = answer.body.refresh_token;
            break;
          }
          if (answer.status >= 500 && attempt < 10) {
            // The presented token must still be good: present it again.
            serverErrors += 1;
            continue;
          }
          refusals.push({ chain, step, ...answer });
          return;
        }
      }
    }),
  );
  console.log(`cross-node refreshes: ${kChains * kSteps}, answered 5xx (then retried): ${serverErrors}`);
  assert.deepEqual(refusals, []);
});

test('a node killed under load: no answered token is lost and both instances answer again', async () => {
  const kLoadMs = 60_000;
  const kKillAtMs = 15_000;
  const kStartAtMs = 35_000;
  const started = Date.now();
  const elapsed = () => Date.now() - started;
  const stats = { A: { okAt: [], byStatus: {} }, B: { okAt: [], byStatus: {} } };
  const note = (server, answer) => {
    const s = stats[server === a ? 'A' : 'B'];
    s.byStatus[answer.status] = (s.byStatus[answer.status] ?? 0) + 1;
    if (answer.status === 200) s.okAt.push(elapsed());
  };
  const longestSilence = (okAt) => Math.max(...okAt.map((t, i) => t - (okAt[i - 1] ?? 0)), kLoadMs - okAt.at(-1));

  // Three refresh chains per instance, each from its own code, and one client-credentials loop.
  const codes = await issueCodes(galera.nodes[0], 6);
  const chains = await Promise.all(
    codes.map(async (code, i) => {
      const server = i % 2 ? b : a;
      const answer = await exchange(server, code);
      assert.equal(answer.status, 200, JSON.stringify(answer.body));
      return { server, token: answer.body.refresh_token, refusals: [] };
    }),
  );
  const load = async (server, step) => {
    while (elapsed() < kLoadMs) {
      const answer = await step();
      note(server, answer);
      if (answer.status !== 200) await delay(100);
    }
  };
  const loads = [
    ...chains.map((chain) =>
      load(chain.server, async () => {
        const answer = await refresh(chain.server, chain.token);
        if (answer.status === 200) chain.token = answer.body.refresh_token;
        // A failure may be a 5xx or no answer while the node is away, never a refusal.
        else if (answer.status >= 400 && answer.status < 500) chain.refusals.push(answer.body);
        return answer;
      }),
    ),
    ...[a, b].map((server) =>
      load(server, () => tokenCall(server, { grant_type: 'client_credentials', scope: 'backend:read' })),
    ),
  ];
  const restarts = (async () => {
    await delay(kKillAtMs);
    await galera.killNode(2);
    const killedAt = elapsed();
    await delay(kStartAtMs - killedAt);
    await galera.startNode(2);
    return { killedAt, syncedAt: elapsed() };
  })();
  await Promise.all(loads);
  const { killedAt, syncedAt } = await restarts;
  const silentA = longestSilence(stats.A.okAt);
  const backB = stats.B.okAt.find((t, i, all) => i > 0 && t > killedAt && t - all[i - 1] > 1_000);
  console.log(
    `node 2 killed at ${killedAt} ms, synced again at ${syncedAt} ms; answers: ` +
      `A ${JSON.stringify(stats.A.byStatus)} (longest silence ${silentA} ms), ` +
      `B ${JSON.stringify(stats.B.byStatus)} (answering again at ${backB} ms)`,
  );

  assert.deepEqual(
    chains.map((c) => c.refusals),
    chains.map(() => []),
  );
  // A kept answering; B, never restarted, answered again once its node was back.
  assert.ok(silentA < 15_000, `A's longest silence: ${silentA} ms`);
  assert.ok(b.running);
  assert.ok(stats.B.okAt.at(-1) > syncedAt, `B's last answer at ${stats.B.okAt.at(-1)} ms`);
  for (const chain of chains) {
    const answer = await refresh(chain.server, chain.token);
    assert.equal(answer.status, 200, `${chain.server.name}: ${JSON.stringify(answer.body)}`);
  }
});

test('a refresh whose COMMIT ran but whose answer died with the connection can be presented again', async (t) => {
  const mariadb = await createTestDatabase('commit-cut');
  t.after(() => mariadb.release());
  const cutter = await commitCutter(mariadb);
  t.after(() => cutter.close());
  const server = await startServer({ name: 'commit-cut', database: cutter.database });
  t.after(() => stopAll([server]));
  const tool = (...args) => testTool(mariadb, args);
  await tool('create-resource', 'backend', '--permission', 'read');
  await tool('create-client', 'racer', '--secret', kSecret, '--redirect-uri', kRedirectUri);
  await tool('create-user', kUser.email, '--password', kUser.password);
  const [code] = await issueCodes(mariadb, 1);
  const exchanged = await exchange(server, code);
  assert.equal(exchanged.status, 200, JSON.stringify(exchanged.body));

  // The cut may meet a background sweep's COMMIT first; the refresh then simply succeeds.
  let presented = exchanged.body.refresh_token;
  let lost;
  for (let attempt = 0; attempt < 5 && !lost; attempt++) {
    const cut = cutter.cutNextCommit();
    const answer = await refresh(server, presented);
    await cut;
    if (answer.status === 200) presented = answer.body.refresh_token;
    else lost = answer;
  }
  assert.equal(lost?.status, 500, JSON.stringify(lost?.body));
  const { jti } = JSON.parse(Buffer.from(presented.split('.')[1], 'base64url').toString());
  const revoked = await sql(
    `SELECT revoked FROM \`${mariadb.database}\`.refresh_tokens WHERE refresh_token_jti = '${jti}'`,
  );
  assert.equal(revoked.trim(), '1', 'the lost COMMIT did spend the presented token');

  // Presented again, the token rotates once more; the new token works, and from then on the
  // presented one is a replay.
  const again = await refresh(server, presented);
  assert.equal(again.status, 200, JSON.stringify(again.body));
  const next = await refresh(server, again.body.refresh_token);
  assert.equal(next.status, 200, JSON.stringify(next.body));
  assert.deepEqual((await refresh(server, presented)).body, {
    error: 'invalid_grant',
    error_description: 'This refresh token has been revoked.',
  });
});
