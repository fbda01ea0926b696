// Headless Debian chromium through playwright-core, fenced to this machine: every request to
// another host is refused and recorded so that a test can assert that none happened.
import { accessSync, constants } from 'node:fs';
import { once } from 'node:events';
import path from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';

import { chromium } from 'playwright-core';

import { artifactsDir, ensureArtifactsDir, isLoopbackHost, slug } from './paths.js';

const kCloseTimeoutMs = 5_000;

// playwright adds --no-sandbox itself (chromiumSandbox defaults to false), which running as
// root needs.
export const chromiumArgs = [
  '--headless',
  '--disable-gpu',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  // A second fence below the request router: names other than loopback do not resolve, so
  // nothing the browser does on its own (or over a WebSocket) reaches the network either.
  '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1',
];

export function findChromium() {
  if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH;
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const file = path.join(dir || '.', name);
      try {
        accessSync(file, constants.X_OK);
        return file;
      } catch {
        // not here
      }
    }
  }
  return '/usr/bin/chromium';
}

const launched = new Set(); // chromium PIDs still running
const serverOf = new WeakMap(); // Browser -> the BrowserServer that owns its process

process.on('exit', () => {
  for (const pid of launched) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
});

function alive(child) {
  return child.exitCode === null && child.signalCode === null;
}

// Chromium is launched as a browser server (on a loopback port) so that its process, and
// with it the PID, stays in the test's hands; the test talks to it through connect().
export async function launchBrowser(options = {}) {
  const server = await chromium.launchServer({
    executablePath: findChromium(),
    headless: true,
    args: chromiumArgs,
    host: '127.0.0.1',
    timeout: 30_000,
    ...options,
  });
  const child = server.process();
  launched.add(child.pid);
  child.once('exit', () => launched.delete(child.pid));
  try {
    const browser = await chromium.connect(server.wsEndpoint(), { timeout: 30_000 });
    serverOf.set(browser, server);
    return browser;
  } catch (err) {
    await stopChromium(server);
    throw err;
  }
}

async function stopChromium(server) {
  const child = server.process();
  const exited = alive(child) ? once(child, 'exit').then(() => true) : Promise.resolve(true);
  await Promise.race([server.close().catch(() => {}), delay(kCloseTimeoutMs, undefined, { ref: false })]);
  if (!(await Promise.race([exited, delay(kCloseTimeoutMs, false, { ref: false })]))) {
    try {
      process.kill(child.pid, 'SIGKILL');
    } catch {
      // exited meanwhile
    }
    await exited;
  }
  launched.delete(child.pid);
}

// Closes the connection, then the browser; SIGKILL by PID if chromium outlives a bound.
export async function closeBrowser(browser) {
  if (!browser) return;
  await Promise.race([browser.close().catch(() => {}), delay(kCloseTimeoutMs, undefined, { ref: false })]);
  const server = serverOf.get(browser);
  if (server) await stopChromium(server);
}

export async function saveScreenshot(page, name) {
  ensureArtifactsDir();
  const file = path.join(artifactsDir, `${slug(name)}.png`);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

function hostOf(url) {
  try {
    return new URL(url).hostname;
  } catch {
    return '';
  }
}

/**
 * A fresh browser context (its own cookies) with one page, fenced to loopback hosts.
 *
 * Returns { context, page, blocked, responses, failed, pageErrors, consoleErrors,
 * newPage(), responseFor(suffix), catchCallback(redirectUri), screenshot(name), close() }:
 *   blocked        URLs of refused requests to other hosts (assert it stays empty)
 *   responses      { url, status, contentType, resourceType } of every response the pages
 *                  received (resourceType: 'document', 'stylesheet', 'script', 'image', ...)
 *   failed         { url, failure } of requests that failed for any reason
 *   pageErrors     uncaught script errors; consoleErrors: console.error texts
 */
export async function newSession(browser, contextOptions = {}) {
  const context = await browser.newContext({
    viewport: { width: 1280, height: 800 },
    locale: 'en-US',
    serviceWorkers: 'block',
    ...contextOptions,
  });
  const session = {
    context,
    blocked: [],
    responses: [],
    failed: [],
    pageErrors: [],
    consoleErrors: [],
  };

  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (isLoopbackHost(hostOf(url))) return route.fallback();
    session.blocked.push(url);
    return route.abort('blockedbyclient');
  });

  const watch = (page) => {
    page.on('response', (res) =>
      session.responses.push({
        url: res.url(),
        status: res.status(),
        contentType: res.headers()['content-type'] ?? '',
        resourceType: res.request().resourceType(),
      }),
    );
    page.on('requestfailed', (req) => session.failed.push({ url: req.url(), failure: req.failure()?.errorText }));
    page.on('pageerror', (err) => session.pageErrors.push(err.message));
    page.on('console', (msg) => {
      if (msg.type() === 'error') session.consoleErrors.push(msg.text());
    });
    page.on('websocket', (ws) => {
      if (!isLoopbackHost(hostOf(ws.url()))) session.blocked.push(ws.url());
    });
  };
  context.on('page', watch);

  session.newPage = () => context.newPage();
  session.page = await session.newPage();
  session.screenshot = (name, page = session.page) => saveScreenshot(page, name);
  // The response of the last request for a URL ending in `suffix` (e.g. '/static/main.css').
  session.responseFor = (suffix) => session.responses.findLast((r) => new URL(r.url).pathname.endsWith(suffix));
  session.catchCallback = (redirectUri) => catchCallback(context, redirectUri);
  session.close = () => context.close().catch(() => {});
  return session;
}

// The stylesheets a page applied: href and rule count (zero rules means an empty or refused
// sheet; a sheet the browser refused for its MIME type does not appear at all).
export function appliedStylesheets(page) {
  return page.evaluate(() =>
    [...document.styleSheets].map((sheet) => {
      let rules = -1;
      try {
        rules = sheet.cssRules.length;
      } catch {
        // cross-origin sheet: rules unreadable
      }
      return { href: sheet.href, rules };
    }),
  );
}

/**
 * Stands in for a relying party's redirect URI (any loopback URL; nothing needs to listen
 * there). Once the returned promise settles the route is in place; its `received` promise
 * then resolves with the first request the browser makes to that URI: a URL for a query
 * response, or a Request carrying the form for response_mode=form_post. Either goes straight
 * to redeemCode() of lib/oidc.js. (A fragment never reaches the network: read page.url().)
 */
export async function catchCallback(context, redirectUri) {
  const target = new URL(redirectUri);
  const matches = (url) => url.origin === target.origin && url.pathname === target.pathname;
  let resolve;
  const received = new Promise((r) => (resolve = r));
  const handler = async (route) => {
    const req = route.request();
    const headers = await req.allHeaders();
    await route.fulfill({ contentType: 'text/html', body: '<!DOCTYPE html><title>callback</title>callback received' });
    await context.unroute(matches, handler);
    if (req.method() === 'POST') {
      resolve(new Request(req.url(), { method: 'POST', headers, body: req.postData() ?? '' }));
    } else {
      resolve(new URL(req.url()));
    }
  };
  await context.route(matches, handler);
  return { received };
}
