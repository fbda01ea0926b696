// The console's group pages in a real browser: a group made on the pages, with attributes,
// members and a permission, shows up in the id and access tokens that openid-client receives;
// each page's refusals come back on the page; deletion leaves the users; and every route of the
// pages refuses posts without the CSRF token and sessions without the admin scope.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';

import { closeBrowser, launchBrowser, newSession } from './lib/browser.js';
import { startCallbackServer } from './lib/callback.js';
import { authorizationRequest, discover, redeemCode, verifyJwt } from './lib/oidc.js';
import { startServer } from './lib/server.js';
import { testTool } from './lib/testtool.js';

const dir = mkdtempSync(path.join(tmpdir(), 'quillora-groups-'));
after(() => rmSync(dir, { recursive: true, force: true }));
const database = { type: 'sqlite', file: path.join(dir, 'quillora.db') };
const server = await startServer({ name: 'console-groups', database });
after(() => server.stop());
const browser = await launchBrowser();
after(() => closeBrowser(browser));
const callbacks = await startCallbackServer();
after(() => callbacks.close());
const tool = (...args) => testTool(database, args);

const pathOf = (url) => new URL(url).pathname;

async function signIn(t, { email, password }, start = '/admin', landing = '/admin/clients') {
  const session = await newSession(browser);
  t.after(() => session.close());
  const { page } = session;
  await page.goto(server.url(start));
  assert.equal(pathOf(page.url()), '/auth/pwd');
  await page.fill('#email', email);
  await page.fill('#password', password);
  await page.click('button[type=submit]');
  await page.waitForURL((url) => url.pathname === landing, { timeout: 15_000 });
  return session;
}

let userCount = 0;
async function newUser(givenName, ...permissions) {
  userCount += 1;
  const user = {
    email: `${givenName.toLowerCase()}${userCount}-${randomBytes(3).toString('hex')}@groups.test`,
    password: `Pw-${randomBytes(12).toString('base64url')}`,
    givenName,
  };
  user.subject = await tool(
    'create-user',
    user.email,
    '--password',
    user.password,
    '--given-name',
    givenName,
    '--family-name',
    'Member',
    ...permissions.flatMap((p) => ['--permission', p]),
  );
  return user;
}

const csrfToken = (page) => page.locator('input[name=csrf_token]').first().inputValue();
const formError = (page) => page.locator('[data-form-error]').innerText();

async function submit(page, fields) {
  for (const [selector, value] of Object.entries(fields)) {
    if (typeof value === 'boolean') {
      await page.setChecked(selector, value);
    } else {
      await page.fill(selector, value);
    }
  }
  await page.click('button[type=submit]');
  await page.waitForLoadState();
}

async function groupIdOf(page, identifier) {
  await page.goto(server.url('/admin/groups'));
  const href = await page.locator(`tr[data-group-identifier="${identifier}"] a`, { hasText: 'Manage' }).getAttribute('href');
  return href.split('/')[3];
}

// Yes in the confirmation dialog, then the answer of the request it sends.
async function confirm(page, requestPath) {
  await page.waitForSelector('#confirmDialog[open]');
  const answer = page.waitForResponse((r) => pathOf(r.url()) === requestPath);
  await page.click('#confirmDialog [data-modal-first]');
  const response = await answer;
  assert.equal(response.status(), 200, requestPath);
  return response;
}

test('a group made in the console puts its attributes and permissions into the tokens', async (t) => {
  await tool('create-resource', 'ledger-api', '--permission', 'read', '--permission', 'write');
  const secret = randomBytes(30).toString('hex');
  const redirectUri = callbacks.url('/groups-app');
  await tool('create-client', 'groups-app', '--secret', secret, '--redirect-uri', redirectUri);
  const member = await newUser('Zelda');
  const other = await newUser('Yann');

  const session = await signIn(t, server.admin);
  const { page } = session;

  // New group: refusals keep what was typed; both boxes start ticked.
  await page.goto(server.url('/admin/groups'));
  await page.click('a[href="/admin/groups/new"]');
  assert.equal(await page.isChecked('#includeInIdToken'), true);
  assert.equal(await page.isChecked('#includeInAccessToken'), true);
  for (const [identifier, description, error] of [
    ['ab', 'Too short', 'The identifier must be at least 3 characters long.'],
    ['red--team', '', 'Invalid identifier format. It must start with a letter, can include letters, numbers, dashes, and underscores, but cannot end with a dash or underscore, or have two consecutive dashes or underscores.'],
    // 51 characters the field takes, 102 bytes the server counts.
    ['red-team', 'é'.repeat(51), 'The description cannot exceed a maximum length of 100 characters.'],
  ]) {
    await submit(page, { '#groupIdentifier': identifier, '#description': description });
    assert.equal(await formError(page), error);
    assert.equal(await page.inputValue('#groupIdentifier'), identifier);
  }
  await submit(page, { '#groupIdentifier': 'red-team', '#description': 'The red team' });
  await page.waitForURL((url) => url.pathname === '/admin/groups');
  assert.match(await page.locator('tr[data-group-identifier="red-team"]').innerText(), /The red team\s+Yes\s+Yes/);
  await page.goto(server.url('/admin/groups/new'));
  await submit(page, { '#groupIdentifier': 'blue-team', '#includeInIdToken': false });
  await page.goto(server.url('/admin/groups/new'));
  await submit(page, { '#groupIdentifier': 'red-team' });
  assert.equal(await formError(page), 'The group identifier is already in use.');
  const groupId = await groupIdOf(page, 'red-team');
  const g = `/admin/groups/${groupId}`;

  // Settings: another group's identifier is refused, the group's own is kept.
  await page.goto(server.url(`${g}/settings`));
  await submit(page, { '#groupIdentifier': 'blue-team' });
  assert.equal(await formError(page), 'The group identifier is already in use.');
  assert.equal(await page.inputValue('#groupIdentifier'), 'blue-team');
  await submit(page, { '#groupIdentifier': 'red-team', '#description': 'Red' });
  await page.waitForSelector('[role=status]');
  assert.equal(await page.inputValue('#description'), 'Red');

  // Attributes: add (with a refusal), edit, remove.
  for (const [key, value, inIdToken, error] of [
    ['', 'x', true, 'Attribute key is required'],
    ['cost center', 'x', true, 'Invalid identifier format. It must start with a letter, can include letters, numbers, dashes, and underscores, but cannot end with a dash or underscore, or have two consecutive dashes or underscores.'],
    ['d', 'é'.repeat(126), true, 'The attribute value cannot exceed a maximum length of 250 characters. Please make the value shorter.'],
    ['dept', 'sales', true, null],
    ['clearance', 'high', false, null],
    ['temp', 'gone soon', true, null],
  ]) {
    await page.goto(server.url(`${g}/attributes/add`));
    await submit(page, { '#attributeKey': key, '#attributeValue': value, '#includeInIdToken': inIdToken });
    if (error) {
      assert.equal(await formError(page), error);
      assert.equal(await page.inputValue('#attributeValue'), value);
    } else {
      await page.waitForURL((url) => url.pathname === `${g}/attributes`);
    }
  }
  await page.click('tr[data-attribute-key="dept"] a:has-text("Edit")');
  assert.equal(await page.inputValue('#attributeValue'), 'sales');
  await submit(page, { '#attributeValue': 'engineering' });
  await page.waitForURL((url) => url.pathname === `${g}/attributes`);
  const temp = page.locator('tr[data-attribute-key="temp"]');
  const tempId = await temp.getAttribute('data-attribute-id');
  await temp.locator('[data-remove-attribute]').click();
  const removed = await confirm(page, `${g}/attributes/remove/${tempId}`);
  assert.deepEqual(await removed.json(), { Success: true });
  await page.waitForSelector('tr[data-attribute-key="temp"][data-removed]');
  await page.reload();
  assert.equal(await page.locator('tr[data-attribute-key="temp"]').count(), 0);
  assert.match(await page.locator('tr[data-attribute-key="dept"]').innerText(), /engineering\s+Yes\s+Yes/);
  assert.match(await page.locator('tr[data-attribute-key="clearance"]').innerText(), /high\s+No\s+Yes/);

  // Members: search, add after confirming, then the list.
  await page.goto(server.url(`${g}/members`));
  assert.match(await page.locator('tbody').innerText(), /No users assigned to group\./);
  await page.click(`a[href="${g}/members/add"]`);
  for (const user of [member, other]) {
    await page.fill('#searchQuery', user.email);
    const row = page.locator(`tr[data-user-email="${user.email}"]`);
    await row.locator('[data-add-member]').click();
    await confirm(page, `${g}/members/add`);
    await row.locator('text=In group').waitFor();
  }
  await page.fill('#searchQuery', 'no-such-user-anywhere');
  await page.locator('#searchNote', { hasText: 'No users found.' }).waitFor();
  await page.goto(server.url(`${g}/members`));
  assert.match(await page.locator('tbody').innerText(), new RegExp(`${member.subject}[\\s\\S]*${member.email}`));
  assert.equal(await page.locator(`a[href$="/details"]`, { hasText: member.email }).count(), 1);
  await page.locator(`tr[data-user-email="${other.email}"] [data-remove-member]`).click();
  const otherId = await page.locator(`tr[data-user-email="${other.email}"]`).getAttribute('data-user-id');
  await confirm(page, `${g}/members/remove/${otherId}`);
  await page.waitForURL((url) => url.pathname === `${g}/members`);
  await page.locator(`tr[data-user-email="${other.email}"]`).waitFor({ state: 'detached' });
  for (const bad of ['0', 'abc']) {
    const answer = await page.goto(server.url(`${g}/members?page=${bad}`));
    assert.equal(answer.status(), 500, bad);
  }

  // Permissions: picked in the page, saved at once.
  await page.goto(server.url(`${g}/permissions`));
  assert.match(await page.locator('#groupPermissionsBody').innerText(), /No permissions assigned/);
  await page.selectOption('#resourceSelect', { label: 'ledger-api' });
  await page.locator('#permissionSelect option', { hasText: 'ledger-api:read' }).waitFor({ state: 'attached' });
  await page.selectOption('#permissionSelect', { label: 'ledger-api:read' });
  await page.click('#btnAddPermission');
  await page.click('#btnSavePermissions');
  await page.waitForSelector('[role=status]');
  assert.match(await page.locator('#groupPermissionsBody').innerText(), /ledger-api:read/);
  await session.screenshot('console-group-permissions');
  assert.deepEqual(session.pageErrors, []);

  // The member signs in to the client: groups and attributes as each token's flags say, and the
  // group's permission granted.
  const rp = await discover(server.baseUrl, { clientId: 'groups-app', clientSecret: secret });
  async function memberTokens() {
    const user = await newSession(browser);
    t.after(() => user.close());
    const request = await authorizationRequest(rp, {
      redirectUri,
      scope: 'openid groups attributes ledger-api:read ledger-api:write',
    });
    const callback = callbacks.expect(redirectUri);
    await user.page.goto(request.url.href);
    await user.page.fill('#email', member.email);
    await user.page.fill('#password', member.password);
    await user.page.click('button[type=submit]');
    const tokens = await redeemCode(rp, await callback, request);
    const access = (await verifyJwt(rp, tokens.access_token)).claims;
    return { id: tokens.claims(), access };
  }
  let { id, access } = await memberTokens();
  assert.deepEqual(id.groups, ['red-team']);
  assert.deepEqual(id.attributes, { dept: 'engineering' });
  assert.deepEqual(access.groups, ['red-team']);
  assert.deepEqual(access.attributes, { clearance: 'high', dept: 'engineering' });
  const granted = access.scope.split(' ');
  assert.ok(granted.includes('ledger-api:read'), access.scope);
  assert.ok(!granted.includes('ledger-api:write'), access.scope); // held by nobody
  assert.deepEqual(access.aud, ['authserver', 'ledger-api']);

  // The group's flags decide too: out of the id token, the attributes stay.
  await page.goto(server.url(`${g}/settings`));
  await submit(page, { '#includeInIdToken': false });
  await page.waitForSelector('[role=status]');
  ({ id, access } = await memberTokens());
  assert.equal(id.groups, undefined);
  assert.deepEqual(id.attributes, { dept: 'engineering' });
  assert.deepEqual(access.groups, ['red-team']);

  // Deletion: the exact identifier, the member count on the page; the users remain.
  await page.goto(server.url(`${g}/delete`));
  assert.match(await page.locator('[data-count-of-users]').innerText(), /Members: 1/);
  await submit(page, { '#groupIdentifier': 'Red-Team' });
  assert.equal(await formError(page), 'Group identifier does not match the group being deleted.');
  assert.match(await page.locator('[data-count-of-users]').innerText(), /Members: 1/);
  await submit(page, { '#groupIdentifier': '' });
  assert.equal(await formError(page), 'Group identifier is required.');
  const users = await tool('count', 'users');
  await submit(page, { '#groupIdentifier': 'red-team' });
  await page.waitForURL((url) => url.pathname === '/admin/groups');
  assert.equal(await page.locator('tr[data-group-identifier="red-team"]').count(), 0);
  assert.equal(await tool('count', 'users'), users);
  assert.equal(await tool('count', 'users_groups', 'groups_permissions', 'group_attributes'), '0\n0\n0');
  ({ id, access } = await memberTokens());
  assert.equal(access.groups, undefined);
  assert.equal(access.attributes, undefined);
  assert.ok(!access.scope.split(' ').includes('ledger-api:read'));
  assert.deepEqual(session.pageErrors, []);
});

test('the JSON endpoints answer the lookup errors as JSON', async (t) => {
  const session = await signIn(t, server.admin);
  const { page } = session;
  await page.goto(server.url('/admin/groups/new'));
  await submit(page, { '#groupIdentifier': 'json-team' });
  const groupId = await groupIdOf(page, 'json-team');
  const g = `/admin/groups/${groupId}`;
  await page.goto(server.url(`${g}/attributes`));
  const token = await csrfToken(page);
  const links = await tool('count', 'users_groups', 'groups_permissions');
  const call = (method, url, body) =>
    page.evaluate(
      async ({ method, url, body, token }) => {
        const res = await fetch(url, {
          method,
          headers: { 'Content-Type': 'application/json', 'X-Requested-With': 'XMLHttpRequest', 'X-CSRF-Token': token },
          ...(body === undefined ? {} : { body }),
        });
        return { status: res.status, json: await res.json() };
      },
      { method, url, body, token },
    );
  const search = await call('GET', `${g}/members/search?query=${encodeURIComponent('   ')}`);
  assert.deepEqual(search, { status: 200, json: { Users: null } });
  const found = await call('GET', `${g}/members/search?query=${encodeURIComponent(server.admin.email)}`);
  assert.deepEqual(Object.keys(found.json.Users[0]), ['Id', 'Subject', 'Username', 'Email', 'GivenName', 'MiddleName', 'FamilyName', 'AddedToGroup']);
  for (const [method, url, body] of [
    ['POST', `${g}/members/add?userId=987654`],
    ['POST', `${g}/members/add`],
    ['POST', `${g}/members/remove/987654`],
    ['POST', `${g}/attributes/remove/987654`],
    ['POST', `/admin/groups/987654/members/add?userId=1`],
    ['POST', `${g}/permissions`, '{'],
    ['POST', `${g}/permissions`, JSON.stringify({ groupId: 987654, assignedPermissionsIds: [] })],
    ['POST', `${g}/permissions`, JSON.stringify({ groupId: Number(groupId), assignedPermissionsIds: [987654] })],
  ]) {
    const answer = await call(method, url, body);
    assert.equal(answer.status, 500, url);
    assert.equal(answer.json.error, 'server_error', url);
  }
  assert.equal(await tool('count', 'users_groups', 'groups_permissions'), links);
});

function groupRoutes(groupId) {
  const g = `/admin/groups/${groupId}`;
  return [
    ['GET', '/admin/groups'],
    ['GET', '/admin/groups/new'],
    ['POST', '/admin/groups/new'],
    ...['settings', 'attributes/add', 'delete', 'permissions'].flatMap((p) => [
      ['GET', `${g}/${p}`],
      ['POST', `${g}/${p}`],
    ]),
    ['GET', `${g}/attributes`],
    ['GET', `${g}/attributes/edit/1`],
    ['POST', `${g}/attributes/edit/1`],
    ['POST', `${g}/attributes/remove/1`],
    ['GET', `${g}/members`],
    ['GET', `${g}/members/add`],
    ['POST', `${g}/members/add?userId=1`],
    ['POST', `${g}/members/remove/1`],
    ['GET', `${g}/members/search?query=a`],
  ];
}

test('every group post needs the CSRF token, and every group route the admin scope', async (t) => {
  const admin = await signIn(t, server.admin);
  await admin.page.goto(server.url('/admin/groups/new'));
  await submit(admin.page, { '#groupIdentifier': 'guarded-team' });
  const routes = groupRoutes(await groupIdOf(admin.page, 'guarded-team'));
  await admin.page.goto(server.url('/admin/groups/new'));
  const token = await csrfToken(admin.page);
  const groups = await tool('count', 'groups');
  for (const [, url] of routes.filter(([m]) => m === 'POST')) {
    for (const headers of [{}, { 'X-CSRF-Token': token.slice(0, -4) + 'AAAA' }]) {
      const status = await admin.page.evaluate(
        async ({ url, headers }) =>
          (await fetch(url, { method: 'POST', body: new URLSearchParams({ groupIdentifier: 'x-team' }), redirect: 'manual', headers })).status,
        { url, headers },
      );
      assert.equal(status, 403, `POST ${url}`);
    }
  }
  assert.equal(await tool('count', 'groups'), groups);

  const user = await newUser('Walt', 'authserver:manage-account');
  const account = await signIn(t, user, '/account', '/account/profile');
  const userToken = await csrfToken(account.page);
  for (const [method, url] of routes) {
    const status = await account.page.evaluate(
      async ({ method, url, userToken }) =>
        (
          await fetch(url, {
            method,
            redirect: 'manual',
            headers: { 'X-Requested-With': 'XMLHttpRequest', 'X-CSRF-Token': userToken },
            ...(method === 'POST' ? { body: new URLSearchParams({ groupIdentifier: 'x-team' }) } : {}),
          })
        ).status,
      { method, url, userToken },
    );
    assert.equal(status, 401, `${method} ${url}`);
  }
  for (const [, url] of routes.filter(([m]) => m === 'GET')) {
    assert.equal((await server.fetch(url)).status, 302, url);
  }
  assert.equal(await tool('count', 'groups'), groups);
});
