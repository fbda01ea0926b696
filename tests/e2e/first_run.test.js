// A newcomer's first run: scripts/run.sh on a fresh copy of the checkout. The server keeps its
// data in data/quillora.db, the generated administrator password is written once to
// data/admin-password.txt and still signs in after a restart, and what the script prints
// (addresses, database, password) fits each start. run.sh is handed the binary the tests use
// (QUILLORA_RUN_BINARY), so it neither installs nor builds; the rest of it runs as a user meets it.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import {
  copyFileSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  rmSync,
  statSync,
  writeFileSync,
} from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';

import { closeBrowser, launchBrowser, newSession } from './lib/browser.js';
import { repoRoot } from './lib/paths.js';
import { findBinary, freePort, startCommand } from './lib/server.js';
import { testTool } from './lib/testtool.js';

const kAdminEmail = 'admin@quillora.local';
const kRedirectUri = 'http://127.0.0.1:9/callback';

// Launched before any test is defined: the file's hooks then run once all of its tests are done.
const browser = await launchBrowser();
after(() => closeBrowser(browser));
const scratch = mkdtempSync(path.join(os.tmpdir(), 'quillora-first-run-'));
after(() => rmSync(scratch, { recursive: true, force: true }));

// Nothing of the shell that runs the tests reaches git or run.sh: no QUILLORA_* and no GIT_*.
function cleanEnv(extra = {}) {
  const env = {};
  for (const [key, value] of Object.entries(process.env)) {
    if (!key.startsWith('QUILLORA_') && !key.startsWith('GIT_')) env[key] = value;
  }
  return { ...env, ...extra };
}

const git = (dir, ...args) => execFileSync('git', ['-C', dir, ...args], { env: cleanEnv(), stdio: 'pipe' }).toString();

// The files a checkout of this tree holds (what git tracks or would add), copied into a git
// repository of their own: no build/, no data/, no node_modules.
function freshCheckout(name) {
  const dir = path.join(scratch, name);
  const files = git(repoRoot, 'ls-files', '-z', '--cached', '--others', '--exclude-standard')
    .split('\0')
    .filter((file) => file && existsSync(path.join(repoRoot, file)));
  for (const file of files) {
    mkdirSync(path.dirname(path.join(dir, file)), { recursive: true });
    copyFileSync(path.join(repoRoot, file), path.join(dir, file));
  }
  git(dir, 'init', '--quiet');
  return {
    dir,
    runSh: path.join(dir, 'scripts', 'run.sh'),
    data: path.join(dir, 'data'),
    db: path.join(dir, 'data', 'quillora.db'),
    passwordFile: path.join(dir, 'data', 'admin-password.txt'),
  };
}

const modeOf = (file) => statSync(file).mode & 0o777;

// The block run.sh prints before it starts the server.
function banner(output) {
  const match = /^-{20,}\n([\s\S]*?)^-{20,}$/m.exec(output);
  assert.ok(match, `run.sh printed no banner:\n${output}`);
  return match[1];
}

function assertAddresses(printed, baseUrl) {
  for (const pathname of ['/account/profile', '/admin', '/.well-known/openid-configuration']) {
    assert.ok(printed.includes(` ${baseUrl}${pathname}\n`), `${baseUrl}${pathname} in\n${printed}`);
  }
}

// ---- what run.sh decides, with a stand-in for the server that shows what it was given -------

const standIn = path.join(scratch, 'stand-in-server');
writeFileSync(standIn, '#!/bin/sh\nenv | grep "^QUILLORA_"\n', { mode: 0o755 });

function runWithStandIn(checkout, env) {
  const output = execFileSync('bash', [checkout.runSh], {
    env: cleanEnv({ ...env, QUILLORA_RUN_BINARY: standIn }),
    stdio: 'pipe',
  }).toString();
  const given = Object.fromEntries(
    output
      .split('\n')
      .filter((line) => line.startsWith('QUILLORA_'))
      .map((line) => [line.slice(0, line.indexOf('=')), line.slice(line.indexOf('=') + 1)]),
  );
  return { printed: banner(output), given };
}

const kCases = [
  {
    name: 'QUILLORA_ADMIN_PASSWORD on the first start: no file, the password is not shown',
    env: { QUILLORA_ADMIN_PASSWORD: 'Chosen-Pw-41', QUILLORA_HOST: '127.0.0.2', QUILLORA_PORT: '9123' },
    // Left by a database that was removed: neither may outlive it.
    before: (c) => {
      mkdirSync(c.data, { mode: 0o700 });
      writeFileSync(c.passwordFile, 'Former-Pw\n', { mode: 0o600 });
      writeFileSync(`${c.db}-wal`, 'stale');
    },
    baseUrl: 'http://127.0.0.2:9123',
    sqliteFile: true,
    adminPassword: 'Chosen-Pw-41',
    says: /password: chosen through QUILLORA_ADMIN_PASSWORD/,
  },
  {
    name: 'the database is there but its password file is gone: no new password',
    env: { QUILLORA_HOST: '127.0.0.1', QUILLORA_BASEURL: 'https://id.example.test/' },
    before: (c) => {
      mkdirSync(c.data, { mode: 0o700 });
      writeFileSync(c.db, '');
    },
    baseUrl: 'https://id.example.test',
    sqliteFile: true,
    adminPassword: undefined,
    says: /admin-password\.txt, where a generated one is kept, is gone/,
  },
  {
    name: 'QUILLORA_DB_DSN chooses another database',
    env: { QUILLORA_HOST: '127.0.0.1', QUILLORA_DB_DSN: '/srv/quillora/q.db' },
    baseUrl: 'http://127.0.0.1:8080',
    dsn: '/srv/quillora/q.db',
    adminPassword: undefined,
    says: /Database: sqlite, QUILLORA_DB_DSN=\/srv\/quillora\/q\.db/,
  },
  {
    name: 'a MySQL host chooses MySQL',
    env: {
      QUILLORA_HOST: 'id.internal',
      QUILLORA_DB_HOST: 'db.internal',
      QUILLORA_CERTFILE: 'c.pem',
      QUILLORA_KEYFILE: 'k.pem',
    },
    baseUrl: 'https://id.internal:8443',
    dsn: undefined,
    adminPassword: undefined,
    says: /Database: MySQL\/MariaDB on db\.internal:3306, database quillora/,
  },
];

for (const c of kCases) {
  test(`run.sh: ${c.name}`, () => {
    const checkout = freshCheckout(c.name.replace(/[^a-z0-9]+/gi, '-').slice(0, 40));
    c.before?.(checkout);
    const { printed, given } = runWithStandIn(checkout, c.env);

    assertAddresses(printed, c.baseUrl);
    assert.match(printed, c.says);
    assert.equal(given.QUILLORA_ADMIN_PASSWORD, c.adminPassword);
    assert.equal(given.QUILLORA_DB_DSN, c.sqliteFile ? checkout.db : c.dsn);
    assert.equal(existsSync(checkout.data), Boolean(c.sqliteFile), 'data/ only for its own database');
    if (c.sqliteFile) {
      assert.equal(given.QUILLORA_DB_TYPE, 'sqlite');
      assert.equal(existsSync(checkout.passwordFile), false, 'no password file');
      assert.equal(existsSync(`${checkout.db}-wal`), false, 'no companion without its database');
    }
  });
}

// ---- the real server, started twice -------------------------------------------------------

// Signs the administrator in to the account area in a browser context of its own (so nothing
// of an earlier sign-in is reused) and waits for the profile page.
async function signIn(baseUrl, password) {
  const session = await newSession(browser);
  try {
    const { page } = session;
    await page.goto(`${baseUrl}/account/profile`);
    assert.equal(new URL(page.url()).pathname, '/auth/pwd');
    await page.fill('#email', kAdminEmail);
    await page.fill('#password', password);
    await page.click('button[type=submit]');
    await page.waitForURL((url) => url.pathname === '/account/profile', { timeout: 15_000 }).catch(async (err) => {
      const alert = await page.locator('[role=alert]').allInnerTexts().catch(() => []);
      err.message += `\nthe browser is at ${page.url()}; the page says: ${alert.join(' / ') || '(no alert)'}`;
      throw err;
    });
    assert.deepEqual(session.blocked, []);
  } finally {
    await session.close();
  }
}

// Where the authorization endpoint sends a browser that asks for a code for `clientId`: the
// password page for a client the server knows.
async function authorizeLeadsTo(server, clientId) {
  const params = new URLSearchParams({
    client_id: clientId,
    redirect_uri: kRedirectUri,
    response_type: 'code',
    scope: 'openid',
    state: 'first-run-state',
    code_challenge: 'E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM',
    code_challenge_method: 'S256',
  });
  const res = await server.fetch(`/auth/authorize?${params}`);
  return res.status === 302 ? new URL(res.headers.get('location'), server.baseUrl).pathname : res.status;
}

test('run.sh twice on a fresh checkout keeps the clients and the administrator password', async (t) => {
  const start = (checkout, port, name) =>
    startCommand({
      name,
      command: 'bash',
      args: [checkout.runSh],
      port,
      env: { QUILLORA_RUN_BINARY: findBinary(), QUILLORA_HOST: '127.0.0.1', QUILLORA_PORT: String(port) },
    });
  // The port is part of the seeded base URL: when another process takes it before the first
  // start binds it, the next attempt begins again on a fresh checkout.
  let checkout;
  let port;
  let first;
  for (let attempt = 1; !first; attempt++) {
    checkout = freshCheckout(`twice-${attempt}`);
    assert.equal(existsSync(checkout.data), false);
    port = await freePort();
    try {
      first = await start(checkout, port, 'first');
    } catch (err) {
      if (!err.portTaken || attempt === 3) throw err;
    }
  }
  t.after(() => first.stop());
  const baseUrl = `http://127.0.0.1:${port}`;
  const printed = banner(first.log());
  assertAddresses(printed, baseUrl);
  assert.match(printed, /Database: SQLite file .*\/data\/quillora\.db \(new/);
  const password = /password: (\S+)\n\s+shown this once/.exec(printed)?.[1];
  assert.ok(password, printed);
  assert.equal(readFileSync(checkout.passwordFile, 'utf8'), `${password}\n`);
  assert.equal(modeOf(checkout.passwordFile), 0o600);
  assert.equal(modeOf(checkout.data), 0o700);
  await signIn(baseUrl, password);
  const database = { type: 'sqlite', file: checkout.db };
  await testTool(database, ['create-client', 'first-run-app', '--redirect-uri', kRedirectUri]);
  assert.equal(await authorizeLeadsTo(first, 'first-run-app'), '/auth/pwd');
  await first.stop();

  const second = await start(checkout, port, 'second');
  t.after(() => second.stop());
  const printedAgain = banner(second.log());
  assertAddresses(printedAgain, baseUrl);
  assert.match(printedAgain, /Database: SQLite file .*\/data\/quillora\.db \(kept/);
  assert.match(printedAgain, /password: written to .*\/data\/admin-password\.txt/);
  assert.ok(!second.log().includes(password), 'the password is shown once only');
  assert.equal(readFileSync(checkout.passwordFile, 'utf8'), `${password}\n`);
  await signIn(baseUrl, password);
  assert.equal(await authorizeLeadsTo(second, 'first-run-app'), '/auth/pwd');
  assert.notEqual(await authorizeLeadsTo(second, 'never-registered'), '/auth/pwd');
  await second.stop();

  // The database, its companions and the password file stay out of git.
  const untracked = git(checkout.dir, 'status', '--porcelain', '--untracked-files=all')
    .split('\n')
    .filter((line) => line.slice(3).startsWith('data/'));
  assert.deepEqual(untracked, []);
});
