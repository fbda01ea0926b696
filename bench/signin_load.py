#!/usr/bin/env python3
"""Complete password sign-ins against a running server, as many as CONNS threads manage in
SECONDS. Thread n signs in as the user EMAIL_PATTERN with {n} replaced by n (1, 2, ...) from the
loopback address 127.0.1.n (127.x.y.z is all loopback on Linux), so that, as with many people
signing in, no two sign-ins run under one account or one client address at once (the sign-in
throttle counts each attempt under both until its password proved right). Each sign-in, with a
fresh HTTP session (no cookies kept from the previous one), runs
GET /auth/authorize -> GET /auth/pwd -> POST /auth/pwd -> GET /auth/consent (no consent page:
the client asks for none) -> POST /auth/token with the code, and counts once the token answer
is 200. Each thread keeps one connection alive. Prints "SIGNINS_PER_S P50_MS P99_MS ERRORS"
(a sign-in's time from the authorize request to the token answer), the form bench_parse_wrk
prints for wrk.

Usage: signin_load.py BASE_URL CLIENT_ID CLIENT_SECRET REDIRECT_URI EMAIL_PATTERN PASSWORD CONNS
       SECONDS
"""
import base64
import hashlib
import html
import http.client
import re
import secrets
import sys
import threading
import time
import urllib.parse

CSRF_FIELD = re.compile(r'name="csrf_token" value="([^"]+)"')


class SignInError(Exception):
    pass


class Browser:
    """One connection and one cookie jar (emptied before each sign-in)."""

    def __init__(self, base, source):
        url = urllib.parse.urlsplit(base)
        self.host, self.port = url.hostname, url.port
        self.source = source
        self.conn = None
        self.cookies = {}

    def request(self, method, path, body=None):
        headers = {}
        if self.cookies:
            headers["Cookie"] = "; ".join(f"{k}={v}" for k, v in self.cookies.items())
        if body is not None:
            headers["Content-Type"] = "application/x-www-form-urlencoded"
            body = urllib.parse.urlencode(body)
        for attempt in (1, 2):
            if self.conn is None:
                self.conn = http.client.HTTPConnection(
                    self.host, self.port, timeout=30, source_address=(self.source, 0)
                )
            try:
                self.conn.request(method, path, body=body, headers=headers)
                res = self.conn.getresponse()
                data = res.read()
                break
            except (http.client.HTTPException, OSError):
                self.conn.close()
                self.conn = None
                if attempt == 2:
                    raise
        for name, value in res.getheaders():
            if name.lower() == "set-cookie":
                pair = value.split(";", 1)[0]
                key, _, val = pair.partition("=")
                self.cookies[key.strip()] = val.strip()
        if res.getheader("Connection", "").lower() == "close":
            self.conn.close()
            self.conn = None
        return res.status, res.getheader("Location", ""), data


def local_path(location):
    url = urllib.parse.urlsplit(location)
    return url.path + ("?" + url.query if url.query else "")


def sign_in(browser, args, email, verifier, challenge, n):
    base, client_id, secret, redirect, _, password = args
    browser.cookies = {}
    query = urllib.parse.urlencode(
        {
            "client_id": client_id,
            "redirect_uri": redirect,
            "response_type": "code",
            "scope": "openid",
            "state": f"s{n}",
            "nonce": f"n{n}",
            "code_challenge": challenge,
            "code_challenge_method": "S256",
        }
    )
    status, location, _ = browser.request("GET", "/auth/authorize?" + query)
    if status != 302 or "/auth/pwd" not in location:
        raise SignInError(f"authorize answered {status} {location}")
    status, _, page = browser.request("GET", local_path(location))
    csrf = CSRF_FIELD.search(page.decode("utf-8", "replace"))
    if status != 200 or not csrf:
        raise SignInError(f"password page answered {status}")
    status, location, _ = browser.request(
        "POST",
        "/auth/pwd",
        {"email": email, "password": password, "csrf_token": html.unescape(csrf.group(1))},
    )
    if status != 302:
        raise SignInError(f"password step answered {status}")
    while location.startswith(base) or location.startswith("/"):
        status, location, _ = browser.request("GET", local_path(location))
        if status != 302:
            raise SignInError(f"{location} answered {status}")
    code = urllib.parse.parse_qs(urllib.parse.urlsplit(location).query).get("code")
    if not code:
        raise SignInError(f"no code in {location}")
    status, _, _ = browser.request(
        "POST",
        "/auth/token",
        {
            "grant_type": "authorization_code",
            "client_id": client_id,
            "client_secret": secret,
            "redirect_uri": redirect,
            "code": code[0],
            "code_verifier": verifier,
        },
    )
    if status != 200:
        raise SignInError(f"token endpoint answered {status}")


def main():
    if len(sys.argv) != 9:
        raise SystemExit(__doc__)
    args = sys.argv[1:7]
    conns, seconds = int(sys.argv[7]), float(sys.argv[8])
    lock = threading.Lock()
    times, errors = [], [0]
    first_error = []
    deadline = time.monotonic() + seconds

    def worker(index):
        email = args[4].replace("{n}", str(index + 1))
        browser = Browser(args[0], f"127.0.{1 + index // 250}.{index % 250 + 1}")
        verifier = secrets.token_urlsafe(48)
        challenge = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).decode().rstrip("=")
        n = 0
        mine, failed = [], 0
        while time.monotonic() < deadline:
            n += 1
            start = time.monotonic()
            try:
                sign_in(browser, args, email, verifier, challenge, n)
                mine.append((time.monotonic() - start) * 1000)
            except (SignInError, http.client.HTTPException, OSError) as e:
                failed += 1
                if not first_error:
                    first_error.append(str(e))
        with lock:
            times.extend(mine)
            errors[0] += failed

    start = time.monotonic()
    threads = [threading.Thread(target=worker, args=(i,)) for i in range(conns)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - start
    if first_error:
        print(f"signin_load: first failure: {first_error[0]}", file=sys.stderr)
    if not times:
        print("fail fail fail %d" % errors[0])
        return
    times.sort()
    p50 = times[len(times) // 2]
    p99 = times[min(len(times) - 1, int(len(times) * 0.99))]
    print("%.1f %.2f %.2f %d" % (len(times) / elapsed, p50, p99, errors[0]))


if __name__ == "__main__":
    main()
