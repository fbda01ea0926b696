#!/usr/bin/python3
"""A real SMTP server on loopback for the e-mail sender tests.

Prints the port it listens on as the first line of standard output, then serves until killed.
Each accepted message is written to OUTDIR/<n>.json with its envelope, the AUTH mechanism
that was used and the message as Python's e-mail parser reads it. RCPT TO an address that
starts with "refused" is answered 550.
"""
import argparse
import asyncio
import email
import email.policy
import hmac
import json
import os
import ssl

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

parser = argparse.ArgumentParser()
parser.add_argument("--outdir", required=True)
parser.add_argument("--mode", choices=["plain", "starttls", "smtps"], default="plain")
parser.add_argument("--cert")
parser.add_argument("--key")
parser.add_argument("--user")
parser.add_argument("--password")
# AUTH mechanisms to offer, comma-separated: any of PLAIN, LOGIN, CRAM-MD5 and XOTHER (one the
# client does not know); "none" offers no AUTH at all.
parser.add_argument("--mechanisms", default="PLAIN,LOGIN")
args = parser.parse_args()
offered = set(filter(None, args.mechanisms.split(","))) if args.mechanisms != "none" else set()


class Server(SMTP):
    async def auth_XOTHER(self, server, auth_args):
        return AuthResult(success=False, handled=False)

    # RFC 2195.
    async def auth_CRAM__MD5(self, server, auth_args):
        challenge = f"<{os.getpid()}.{id(self)}@localhost>".encode()
        response = await self.challenge_auth(challenge)
        if not isinstance(response, bytes) or b" " not in response:
            return AuthResult(success=False, handled=False)
        user, digest = response.rsplit(b" ", 1)
        expected = hmac.new((args.password or "").encode(), challenge, "md5").hexdigest()
        ok = user.decode() == args.user and hmac.compare_digest(digest.decode(), expected)
        if ok:
            self.session.quillora_auth = {"mechanism": "CRAM-MD5", "login": args.user}
        return AuthResult(success=ok, handled=False)


class Handler:
    def __init__(self):
        self.count = 0

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.startswith("refused"):
            return "550 5.1.1 Mailbox unavailable"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        raw = envelope.original_content
        message = email.message_from_bytes(raw, policy=email.policy.default)
        record = {
            "mail_from": envelope.mail_from,
            "mail_options": envelope.mail_options,
            "rcpt_tos": envelope.rcpt_tos,
            "auth": getattr(session, "quillora_auth", None),
            "tls": session.ssl is not None
                   or server.transport.get_extra_info("ssl_object") is not None,
            "header_names": list(message.keys()),
            "headers": {name: str(value) for name, value in message.items()},
            "defects": [str(d) for d in message.defects],
            "multipart": message.is_multipart(),
            "content_type": message.get_content_type(),
            "charset": message.get_content_charset(),
            "body": message.get_content(),
            "raw": raw.decode("ascii", "replace"),
        }
        path = os.path.join(args.outdir, f"{self.count}.json")
        with open(path + ".tmp", "w", encoding="utf-8") as f:
            json.dump(record, f)
        os.rename(path + ".tmp", path)
        return "250 Message accepted"


def authenticator(server, session, envelope, mechanism, auth_data):
    ok = (isinstance(auth_data, LoginPassword)
          and auth_data.login.decode() == args.user
          and auth_data.password.decode() == args.password)
    if ok:
        session.quillora_auth = {"mechanism": mechanism, "login": args.user}
    return AuthResult(success=ok, handled=False)


async def main():
    context = None
    if args.cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)
    handler = Handler()
    excluded = [m for m in ("PLAIN", "LOGIN", "CRAM-MD5", "XOTHER") if m not in offered]

    def factory():
        return Server(handler, hostname="localhost",
                      tls_context=context if args.mode == "starttls" else None,
                      require_starttls=False,
                      # AUTH is offered on any connection, or, with "none", only after a
                      # STARTTLS that these tests never ask for.
                      auth_require_tls=not offered,
                      authenticator=authenticator,
                      auth_exclude_mechanism=excluded)

    loop = asyncio.get_running_loop()
    server = await loop.create_server(factory, "127.0.0.1", 0,
                                      ssl=context if args.mode == "smtps" else None)
    print(server.sockets[0].getsockname()[1], flush=True)
    await server.serve_forever()


asyncio.run(main())
