// Tools for sending a server what no well-behaved client would: raw bytes on a socket, a cookie
// jar for plain fetch() conversations, HTML and JWT pieces, and the test tool that counts rows
// and signs tokens with the server's own key.
import { execFileSync } from 'node:child_process';
import { createHmac, createPrivateKey, sign as rsaSign } from 'node:crypto';
import { existsSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';

import { databaseEnv, findBinary } from './server.js';

// ---- raw HTTP -------------------------------------------------------------------------------

/**
 * Writes `request` (text or bytes, sent as they are) to a fresh connection, closes the sending
 * side and collects everything the server answers until it closes. Resolves with the parsed
 * response: { status, statusLine, headers (lower-case names, arrays of values), body (text) },
 * or { status: 0 } when the server closed without a word.
 */
export function rawExchange(port, request, { timeoutMs = 10_000 } = {}) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ port, host: '127.0.0.1' });
    const chunks = [];
    let settled = false;
    const finish = () => {
      if (settled) return;
      settled = true;
      socket.destroy();
      resolve(parseRawResponse(Buffer.concat(chunks)));
    };
    socket.setTimeout(timeoutMs, () => {
      if (settled) return;
      settled = true;
      socket.destroy();
      reject(new Error(`no complete answer within ${timeoutMs} ms`));
    });
    socket.on('data', (chunk) => chunks.push(chunk));
    socket.on('end', finish);
    socket.on('close', finish);
    // A server that refuses early may reset the connection while the rest is still being sent;
    // what it answered before that is what counts.
    socket.on('error', (err) => {
      if (chunks.length) {
        finish();
      } else if (!settled) {
        settled = true;
        reject(err);
      }
    });
    socket.on('connect', () => socket.end(request));
  });
}

export function parseRawResponse(bytes) {
  const text = bytes.toString('latin1');
  const end = text.indexOf('\r\n\r\n');
  if (end < 0) return { status: 0, statusLine: '', headers: {}, body: text };
  const [statusLine, ...lines] = text.slice(0, end).split('\r\n');
  const headers = {};
  for (const line of lines) {
    const colon = line.indexOf(':');
    const name = line.slice(0, colon).trim().toLowerCase();
    (headers[name] ??= []).push(line.slice(colon + 1).trim());
  }
  const status = Number(statusLine.split(' ')[1]);
  return { status, statusLine, headers, body: Buffer.from(text.slice(end + 4), 'latin1').toString('utf8') };
}

// One HTTP/1.1 request as bytes; `body` (text or bytes) gets a Content-Length unless the headers
// already say how the body is framed.
export function rawRequest(method, target, { headers = {}, body } = {}) {
  const lines = [`${method} ${target} HTTP/1.1`, 'Host: 127.0.0.1', 'Connection: close'];
  const bodyBytes = body === undefined ? Buffer.alloc(0) : Buffer.from(body);
  const framed = Object.keys(headers).some((h) => /^(content-length|transfer-encoding)$/i.test(h));
  if (body !== undefined && !framed) lines.push(`Content-Length: ${bodyBytes.length}`);
  for (const [name, value] of Object.entries(headers)) lines.push(`${name}: ${value}`);
  return Buffer.concat([Buffer.from(`${lines.join('\r\n')}\r\n\r\n`, 'latin1'), bodyBytes]);
}

// ---- a cookie jar over fetch() ---------------------------------------------------------------

// One browser's worth of cookies, kept by name (the server sets no Domain or Path other than
// "/"). Redirects are never followed, so a test sees every answer.
export class Agent {
  // `headers` go with every request (a User-Agent, say: the server tells devices apart by it).
  constructor(baseUrl, { headers = {} } = {}) {
    this.baseUrl = baseUrl;
    this.cookies = new Map();
    this.headers = headers;
  }

  cookieHeader() {
    return [...this.cookies].map(([name, value]) => `${name}=${value}`).join('; ');
  }

  store(setCookie) {
    const [pair, ...attributes] = setCookie.split(';');
    const eq = pair.indexOf('=');
    const name = pair.slice(0, eq).trim();
    const value = pair.slice(eq + 1).trim();
    const expired = attributes.some((attribute) => {
      const [key, val = ''] = attribute.split('=').map((s) => s.trim());
      if (/^max-age$/i.test(key)) return Number(val) <= 0;
      if (/^expires$/i.test(key)) return Date.parse(val) < Date.now();
      return false;
    });
    if (expired) this.cookies.delete(name);
    else this.cookies.set(name, value);
  }

  /**
   * options: method, headers, form (an object, entries, URLSearchParams or an already encoded
   * string; sent as application/x-www-form-urlencoded), body (anything fetch takes).
   * Resolves with { status, headers, location, text, setCookies }.
   */
  async request(pathAndQuery, { method = 'GET', headers = {}, form, body } = {}) {
    const sent = { ...this.headers, ...headers };
    if (this.cookies.size && !Object.keys(sent).some((h) => h.toLowerCase() === 'cookie')) {
      sent.cookie = this.cookieHeader();
    }
    if (form !== undefined) {
      body = typeof form === 'string' ? form : new URLSearchParams(form).toString();
      sent['content-type'] = 'application/x-www-form-urlencoded';
    }
    const res = await fetch(new URL(pathAndQuery, this.baseUrl), { method, headers: sent, body, redirect: 'manual' });
    const setCookies = res.headers.getSetCookie();
    for (const line of setCookies) this.store(line);
    const text = await res.text();
    return { status: res.status, headers: res.headers, location: res.headers.get('location'), text, setCookies };
  }

  get(pathAndQuery, options = {}) {
    return this.request(pathAndQuery, { ...options, method: 'GET' });
  }

  post(pathAndQuery, form, options = {}) {
    return this.request(pathAndQuery, { ...options, method: 'POST', form });
  }
}

// ---- HTML ------------------------------------------------------------------------------------

const kNamedEntities = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'" };

export function htmlUnescape(text) {
  return text.replace(/&(#x[0-9a-f]+|#[0-9]+|[a-z]+);/gi, (whole, ref) => {
    if (ref[0] === '#') {
      const code = ref[1] === 'x' || ref[1] === 'X' ? parseInt(ref.slice(2), 16) : parseInt(ref.slice(1), 10);
      return String.fromCodePoint(code);
    }
    return kNamedEntities[ref.toLowerCase()] ?? whole;
  });
}

// The name and value of every <input> that has both, values unescaped; a name seen twice keeps
// its first value.
export function inputValues(html) {
  const values = {};
  for (const [tag] of html.matchAll(/<input\b[^>]*>/gi)) {
    const name = /\bname="([^"]*)"/i.exec(tag)?.[1];
    const value = /\bvalue="([^"]*)"/i.exec(tag)?.[1];
    if (name === undefined || value === undefined) continue;
    const key = htmlUnescape(name);
    if (!(key in values)) values[key] = htmlUnescape(value);
  }
  return values;
}

// The text of the element with role="alert" (a page's error message), tags removed.
export function alertText(html) {
  const match = /role="alert"[^>]*>([\s\S]*?)<\/div>/i.exec(html);
  return match ? htmlUnescape(match[1].replace(/<[^>]*>/g, '')).trim() : undefined;
}

// Characters that change what an HTML document means when they arrive unescaped.
export function hasHtmlMeta(text) {
  return /[<>"'&]/.test(text);
}

// ---- JWTs ------------------------------------------------------------------------------------

export const b64url = (data) => Buffer.from(data).toString('base64url');
export const b64urlJson = (value) => b64url(JSON.stringify(value));

export function decodeJwt(token) {
  const [header, payload, signature] = token.split('.');
  return {
    header: JSON.parse(Buffer.from(header, 'base64url').toString()),
    payload: JSON.parse(Buffer.from(payload, 'base64url').toString()),
    signature,
  };
}

// header.payload with the given signature text (empty for alg "none").
export function assembleJwt(header, payload, signature = '') {
  return `${b64urlJson(header)}.${b64urlJson(payload)}.${signature}`;
}

export function signHs256(header, payload, secret) {
  const input = `${b64urlJson(header)}.${b64urlJson(payload)}`;
  return `${input}.${createHmac('sha256', secret).update(input).digest('base64url')}`;
}

export function signRs256(header, payload, privateKey) {
  const input = `${b64urlJson(header)}.${b64urlJson(payload)}`;
  const key = typeof privateKey === 'string' ? createPrivateKey(privateKey) : privateKey;
  return `${input}.${rsaSign('sha256', Buffer.from(input), key).toString('base64url')}`;
}

// ---- the test tool ---------------------------------------------------------------------------

// quillora-testtool on the database a server uses (a SQLite file or a MariaDB database).
export function testTool(database) {
  const binary = findBinary();
  const tool =
    process.env.QUILLORA_TESTTOOL ?? path.join(path.dirname(binary), '..', 'tests', 'quillora-testtool');
  if (!existsSync(tool)) throw new Error(`no test tool at ${tool}: build the tests/ tree`);
  const run = (...args) =>
    execFileSync(tool, args, { env: { PATH: process.env.PATH, ...databaseEnv(database) }, stdio: 'pipe' })
      .toString()
      .trim();
  return {
    run,
    createClient: (clientId, ...options) => run('create-client', clientId, ...options),
    // { table: rows } for the tables named, in one call.
    counts: (tables) => {
      const lines = run('count', ...tables).split('\n');
      return Object.fromEntries(tables.map((table, i) => [table, Number(lines[i])]));
    },
    // Clears the sign-in throttle's counts and waits.
    forgetSignInFailures: () => run('forget-sign-in-failures', 'all'),
    // A token over exactly these claims, signed with the server's current key.
    signToken: (claims) => run('sign-token', JSON.stringify(claims)),
  };
}
