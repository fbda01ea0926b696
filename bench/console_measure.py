#!/usr/bin/env python3
"""Signs in to the console of a running server as a real browser would (authorization-code
flow of the console's own client, password step, form-post callback) and times console pages
over one kept-alive connection. Prints one line per page: "<label> <p50 ms> <p95 ms>".

Usage: console_measure.py BASE_URL EMAIL PASSWORD REQUESTS LABEL=PATH [LABEL=PATH...]
"""
import html
import http.client
import http.cookiejar
import re
import statistics
import sys
import time
import urllib.parse
import urllib.request


def sign_in(base, email, password):
    jar = http.cookiejar.CookieJar()
    opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(jar))
    page = opener.open(base + "/admin").read().decode()
    csrf = re.search(r'name="csrf_token" value="([^"]+)"', page)
    if not csrf:
        raise SystemExit("console_measure: no password form at " + base + "/admin")
    form = urllib.parse.urlencode(
        {"email": email, "password": password, "csrf_token": html.unescape(csrf.group(1))}
    ).encode()
    answer = opener.open(base + "/auth/pwd", form).read().decode()
    post = re.search(r'<form method="post" action="([^"]+)"', answer)
    if not post:
        raise SystemExit("console_measure: the sign-in did not reach the form-post step")
    fields = dict(
        (name, html.unescape(value))
        for name, value in re.findall(r'<input type="hidden" name="([^"]+)" value="([^"]*)"', answer)
    )
    opener.open(html.unescape(post.group(1)), urllib.parse.urlencode(fields).encode()).read()
    return "; ".join(f"{c.name}={c.value}" for c in jar)


def main():
    base, email, password, requests = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    cookie = sign_in(base, email, password)
    url = urllib.parse.urlsplit(base)
    conn = http.client.HTTPConnection(url.hostname, url.port, timeout=30)
    for spec in sys.argv[5:]:
        label, path = spec.split("=", 1)
        times = []
        for i in range(requests + 5):
            start = time.perf_counter()
            conn.request("GET", path, headers={"Cookie": cookie})
            res = conn.getresponse()
            body = res.read()
            elapsed = (time.perf_counter() - start) * 1000
            if res.status != 200 or b"data-user-email" not in body and b"Could not find" not in body:
                raise SystemExit(f"console_measure: {path} answered {res.status}, not the list")
            if i >= 5:  # the first few warm the statement cache
                times.append(elapsed)
        times.sort()
        p95 = times[min(len(times) - 1, int(round(0.95 * len(times))) - 1)]
        print(f"{label} {statistics.median(times):.1f} {p95:.1f}")


if __name__ == "__main__":
    main()
