"""A real SMTP server for the mail tests: Debian's aiosmtpd, storing every accepted mail.

Each mail lands in DIR as <n>.json: the envelope sender and recipients, whether the session was
under TLS, the authenticated user and mechanism, and the raw message. Writes DIR/ready once
listening and runs until killed.

  smtp_sink.py --port P --dir DIR [--cert C --key K [--implicit]] [--auth USER:PASS]
               [--mechs LOGIN,PLAIN,CRAM-MD5]
"""
import argparse
import asyncio
import base64
import email
import email.policy
import hashlib
import hmac
import json
import os
import secrets
import ssl
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import MISSING, AuthResult, LoginPassword


def parse(raw):
    """The message as a mail program reads it, with Python's email package."""
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    parts = []
    for part in msg.walk():
        entry = {"type": part.get_content_type()}
        if part.get("Content-ID"):
            entry["content_id"] = part["Content-ID"]
            entry["disposition"] = part.get_content_disposition()
            entry["size"] = len(part.get_payload(decode=True) or b"")
        elif part.get_content_maintype() == "text":
            entry["text"] = part.get_content()
        parts.append(entry)
    return {
        "from": str(msg["From"]),
        "to": [str(a) for a in msg["To"].addresses],
        "subject": str(msg["Subject"]),
        "date": str(msg["Date"]),
        "parts": parts,
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--implicit", action="store_true")
    ap.add_argument("--auth")
    ap.add_argument("--mechs", default="LOGIN,PLAIN")
    args = ap.parse_args()

    user, password = (args.auth.split(":", 1) if args.auth else (None, None))
    mechs = set(args.mechs.split(",")) if args.auth else set()
    counter = {"n": 0}

    class Handler:
        async def handle_DATA(self, server, session, envelope):
            counter["n"] += 1
            record = {
                "from": envelope.mail_from,
                "to": envelope.rcpt_tos,
                "tls": session.ssl is not None or server.transport.get_extra_info("ssl_object") is not None,
                "auth": session.auth_data.login.decode() if isinstance(session.auth_data, LoginPassword) else session.auth_data,
                "mechanism": getattr(session, "corvik_mechanism", None),
                "data": envelope.original_content.decode("utf-8", "replace"),
                "parsed": parse(envelope.original_content),
            }
            path = os.path.join(args.dir, "%d.json" % counter["n"])
            with open(path + ".tmp", "w") as f:
                json.dump(record, f)
            os.rename(path + ".tmp", path)
            return "250 OK"

        async def auth_CRAM__MD5(self, server, cmd_args):
            challenge = ("<%s@corvik-test>" % secrets.token_hex(8)).encode()
            answer = await server.challenge_auth(base64.b64encode(challenge).decode(), encode_to_b64=False)
            if answer is MISSING:
                return AuthResult(success=False, handled=False)
            name, _, digest = answer.decode().partition(" ")
            want = hmac.new(password.encode(), challenge, hashlib.md5).hexdigest()
            ok = name == user and hmac.compare_digest(digest, want)
            server.session.corvik_mechanism = "CRAM-MD5"
            return AuthResult(success=ok, handled=False, auth_data=name if ok else None)

    def authenticator(server, session, envelope, mechanism, auth_data):
        session.corvik_mechanism = mechanism
        if mechanism == "CRAM-MD5":
            return AuthResult(success=True, auth_data=auth_data)
        ok = auth_data.login.decode() == user and auth_data.password.decode() == password
        # handled=False lets the server answer the failure itself.
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)

    context = None
    if args.cert:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args.cert, args.key)

    all_mechs = {"LOGIN", "PLAIN", "CRAM-MD5"}
    kwargs = dict(
        hostname="127.0.0.1",
        port=args.port,
        auth_require_tls=False,
        auth_exclude_mechanism=sorted(all_mechs - mechs) if args.auth else None,
        authenticator=authenticator if args.auth else None,
    )
    if context and args.implicit:
        kwargs["ssl_context"] = context
    elif context:
        kwargs["tls_context"] = context
    if "CRAM-MD5" not in mechs:
        # aiosmtpd offers every auth_ method of the handler.
        del Handler.auth_CRAM__MD5
    kwargs["auth_exclude_mechanism"] = sorted(all_mechs - mechs - {"CRAM-MD5"})
    handler = Handler()
    controller = Controller(handler, **kwargs)
    controller.start()
    open(os.path.join(args.dir, "ready"), "w").close()
    try:
        while True:
            time.sleep(3600)
    finally:
        controller.stop()


if __name__ == "__main__":
    main()
