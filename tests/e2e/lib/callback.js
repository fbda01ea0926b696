// A relying party's redirect endpoint: a real HTTP server on loopback that answers every request
// with a small page and hands the callbacks to the test. Unlike catchCallback() of browser.js
// it also sees callbacks that arrive through a chain of redirects, which the browser's request
// routing does not always get to see.
import http from 'node:http';

export async function startCallbackServer() {
  const waiting = new Map(); // pathname -> resolve of the pending expect()
  const unexpected = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => {
      const url = new URL(req.url, origin);
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.end('<!DOCTYPE html><title>callback</title>callback received');
      const resolve = waiting.get(url.pathname);
      if (!resolve) {
        if (url.pathname !== '/favicon.ico') unexpected.push(`${req.method} ${url.href}`);
        return;
      }
      waiting.delete(url.pathname);
      if (req.method === 'POST') {
        const headers = { 'content-type': req.headers['content-type'] ?? '' };
        resolve(new Request(url, { method: 'POST', headers, body: Buffer.concat(chunks) }));
      } else {
        resolve(url);
      }
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const origin = `http://127.0.0.1:${server.address().port}`;

  return {
    origin,
    unexpected,
    url: (pathname) => `${origin}${pathname}`,
    /**
     * The next request for `uri` (one of this server's URLs): a promise of its URL, or of a
     * Request carrying the form for a POST (response_mode=form_post). Call it before the
     * browser is sent on its way. A later expect() for the same path replaces this one, whose
     * promise then never settles (a flow that stopped before its callback).
     */
    expect(uri) {
      const { pathname } = new URL(uri);
      return new Promise((resolve) => waiting.set(pathname, resolve));
    },
    close() {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}
