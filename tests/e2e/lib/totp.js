// RFC 6238 one-time passwords as an authenticator app computes them, so that browser tests can
// enrol and answer the one-time-password step themselves.
import { createHmac } from 'node:crypto';
import { setTimeout as delay } from 'node:timers/promises';

const kAlphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';

// RFC 4648 Base32, padding optional.
export function base32Decode(text) {
  let bits = 0;
  let value = 0;
  const out = [];
  for (const ch of text.replace(/=+$/, '')) {
    const index = kAlphabet.indexOf(ch);
    if (index < 0) throw new Error(`not Base32: ${text}`);
    value = (value << 5) | index;
    bits += 5;
    if (bits >= 8) {
      out.push((value >>> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  return Buffer.from(out);
}

// HMAC-SHA-1 over the 30-second step counter, dynamic truncation, 6 digits.
export function totp(secretBase32, unixSeconds = Date.now() / 1000) {
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(unixSeconds / 30)));
  const mac = createHmac('sha1', base32Decode(secretBase32)).update(counter).digest();
  const offset = mac[mac.length - 1] & 0x0f;
  const number = (mac.readUInt32BE(offset) & 0x7fffffff) % 1_000_000;
  return String(number).padStart(6, '0');
}

// The server accepts each 30-second step once per user, and only a step later than the last one
// it accepted, as an authenticator app user who waits for a new code would see it. Within the
// window the server accepts (the previous, current and next step) this picks the earliest step
// not used yet for the secret, so that a suite can sign the same user in up to three times
// within one step without waiting; when the window holds no unused step it waits for the next
// step, as that user would. The previous step is left out in the last 10 seconds of a step: the
// code would reach the server after the step ends, when the previous step has left the window.
const lastUsedStep = new Map();
export async function unusedTotp(secretBase32) {
  for (;;) {
    const unixSeconds = Date.now() / 1000;
    const current = Math.floor(unixSeconds / 30);
    const earliest = unixSeconds - current * 30 < 20 ? current - 1 : current;
    const step = Math.max((lastUsedStep.get(secretBase32) ?? -Infinity) + 1, earliest);
    if (step <= current + 1) {
      lastUsedStep.set(secretBase32, step);
      return totp(secretBase32, step * 30);
    }
    await delay(((current + 1) * 30 - unixSeconds) * 1000 + 50);
  }
}
