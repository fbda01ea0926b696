// The server on SQLite serves its health check and every asset its pages need from /static,
// and the pages render in a real browser without a request leaving the machine.
import assert from 'node:assert/strict';
import { cpSync, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';

import { appliedStylesheets, closeBrowser, launchBrowser, newSession } from './lib/browser.js';
import { repoRoot } from './lib/paths.js';
import { startInParallel, stopAll } from './lib/server.js';

// A template tree without the index page makes GET / fail inside its handler; the second
// server reads its templates from there.
const brokenTemplates = mkdtempSync(path.join(os.tmpdir(), 'quillora-e2e-templates-'));
cpSync(path.join(repoRoot, 'web', 'templates'), brokenTemplates, { recursive: true });
rmSync(path.join(brokenTemplates, 'index.html'));
after(() => rmSync(brokenTemplates, { recursive: true, force: true }));

const [server, broken] = await startInParallel([
  { name: 'sqlite' },
  { name: 'broken-templates', env: { QUILLORA_TEMPLATEDIR: brokenTemplates } },
]);
after(() => stopAll([server, broken]));

const browser = await launchBrowser();
after(() => closeBrowser(browser));

const kStylesheets = ['/static/main.css', '/static/quillora.css'];
const kFlagFont = '/static/fonts/TwemojiCountryFlags.woff2';

async function withSession(fn) {
  const session = await newSession(browser);
  try {
    await fn(session);
  } finally {
    await session.close();
  }
}

// Both stylesheets came from the server and the browser applied them.
async function assertStylesLoaded(session, origin = server) {
  for (const sheet of kStylesheets) {
    const res = session.responseFor(sheet);
    assert.ok(res, `${sheet} was not requested`);
    assert.equal(res.status, 200, sheet);
    assert.match(res.contentType, /^text\/css/, sheet);
  }
  const applied = await appliedStylesheets(session.page);
  for (const sheet of kStylesheets) {
    const found = applied.find((s) => s.href === origin.url(sheet));
    assert.ok(found && found.rules > 0, `${sheet} not applied: ${JSON.stringify(applied)}`);
  }
}

function assertStayedLocal(session) {
  assert.deepEqual(session.blocked, [], 'requests to other hosts');
  assert.deepEqual(session.pageErrors, [], 'script errors');
}

test('GET /health answers healthy and is not cached', async () => {
  const res = await server.fetch('/health');
  assert.equal(res.status, 200);
  assert.equal(await res.text(), 'healthy');
  assert.equal(res.headers.get('cache-control'), 'no-store');
  assert.equal(res.headers.get('pragma'), 'no-cache');
});

test('a page on the server gets its stylesheets and the flag font from /static alone', async () => {
  await withSession(async (session) => {
    const { page } = session;
    // A minimal page at the server's own origin, so that its relative links go to the server.
    await page.route(server.url('/e2e/assets'), (route) =>
      route.fulfill({
        contentType: 'text/html; charset=utf-8',
        body: `<!DOCTYPE html><html><head><meta charset="utf-8">
          ${kStylesheets.map((href) => `<link rel="stylesheet" href="${href}">`).join('\n')}
          </head><body>
          <p id="hidden" class="hidden">hidden by main.css</p>
          <p id="flags" class="country-flags text-4xl">\u{1F1E9}\u{1F1EA} \u{1F1EF}\u{1F1F5} \u{1F1E7}\u{1F1F7}</p>
          </body></html>`,
      }),
    );
    await page.goto(server.url('/e2e/assets'), { waitUntil: 'load' });

    const font = await page.evaluate(async () => {
      try {
        const faces = await document.fonts.load('40px "Twemoji Country Flags"', '\u{1F1E9}\u{1F1EA}');
        return faces.map((f) => `${f.family}:${f.status}`);
      } catch (err) {
        return [`error:${err.message}`];
      }
    });
    assert.deepEqual(font, ['Twemoji Country Flags:loaded']);
    assert.equal(session.responseFor(kFlagFont)?.status, 200, 'flag font');

    await assertStylesLoaded(session);
    const styles = await page.evaluate(() => ({
      hidden: getComputedStyle(document.getElementById('hidden')).display,
      flags: getComputedStyle(document.getElementById('flags')).fontFamily,
    }));
    assert.equal(styles.hidden, 'none', 'main.css utilities');
    assert.match(styles.flags, /^"Twemoji Country Flags"/, 'quillora.css font stack');

    assertStayedLocal(session);
    assert.deepEqual(session.failed, []);
    await session.screenshot('static-assets');
  });
});

test('the index page renders with its stylesheets', async () => {
  await withSession(async (session) => {
    const res = await session.page.goto(server.url('/'), { waitUntil: 'load' });
    assert.equal(res.status(), 200);
    await assertStylesLoaded(session);
    assertStayedLocal(session);
    await session.screenshot('index');
  });
});

test('an unknown path renders the not-found page with status 404', async () => {
  await withSession(async (session) => {
    const res = await session.page.goto(server.url('/nope'), { waitUntil: 'load' });
    assert.equal(res.status(), 404);
    assert.match(res.headers()['content-type'] ?? '', /^text\/html/);
    assert.match(await session.page.locator('h1').first().innerText(), /not found/i);
    await assertStylesLoaded(session);
    assertStayedLocal(session);
    await session.screenshot('not-found');
  });
});

test('a page that cannot be rendered shows the error page with the request id', async () => {
  await withSession(async (session) => {
    await session.page.setExtraHTTPHeaders({ 'X-Request-Id': 'e2e-error-page-1' });
    const res = await session.page.goto(broken.url('/'), { waitUntil: 'load' });
    assert.equal(res.status(), 500);
    assert.match(res.headers()['content-type'] ?? '', /^text\/html/);
    assert.match(await session.page.locator('body').innerText(), /e2e-error-page-1/);
    await assertStylesLoaded(session, broken);
    assert.match(broken.log(), /ERR .*request-id=e2e-error-page-1/, 'the failure is logged with the request id');
    assertStayedLocal(session);
    await session.screenshot('error-page');
  });
});
