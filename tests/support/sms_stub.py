#!/usr/bin/python3
"""A stand-in for the SMS provider's create-message call, on loopback, for the browser tests.

Prints the port it listens on as the first line of standard output, then serves until killed.
Accepts POST /2010-04-01/Accounts/<account>/Messages.json with basic authentication and a form
body, writes each accepted message to OUTDIR/<n>.json (path, account, user name, password and
the form fields) and answers 201 as the provider does. With --user and --password, other
credentials are answered 401.
"""
import argparse
import base64
import json
import os
import re
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote

parser = argparse.ArgumentParser()
parser.add_argument("--outdir", required=True)
parser.add_argument("--user")
parser.add_argument("--password")
args = parser.parse_args()

PATH = re.compile(r"^/2010-04-01/Accounts/([^/]+)/Messages\.json$")
lock = threading.Lock()
count = 0


class Handler(BaseHTTPRequestHandler):
    def answer(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        global count
        match = PATH.match(self.path)
        if not match:
            self.answer(404, {"code": 20404, "message": "The requested resource was not found"})
            return
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode()
        form = {k: v[0] for k, v in parse_qs(body, keep_blank_values=True).items()}
        auth = self.headers.get("Authorization") or ""
        user = password = None
        if auth.startswith("Basic "):
            user, _, password = base64.b64decode(auth[6:]).decode().partition(":")
        wanted = (args.user, args.password)
        if user is None or (args.user is not None and (user, password) != wanted):
            self.answer(401, {"code": 20003, "message": "Authenticate"})
            return
        with lock:
            count += 1
            n = count
        record = {"path": self.path, "account": unquote(match.group(1)), "user": user,
                  "password": password, "form": form}
        # Written under another name first, so that a reader never sees half a file.
        tmp = os.path.join(args.outdir, f".{n}.json")
        with open(tmp, "w") as f:
            json.dump(record, f)
        os.rename(tmp, os.path.join(args.outdir, f"{n}.json"))
        self.answer(201, {"sid": f"SM{n:032d}", "status": "queued", "to": form.get("To", ""),
                          "body": form.get("Body", "")})

    def log_message(self, format, *fargs):
        pass


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
