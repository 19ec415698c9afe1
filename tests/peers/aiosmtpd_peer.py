#!/usr/bin/python3
"""SMTP test peer built on aiosmtpd (Debian's python3-aiosmtpd), started by smtp-aiosmtpd.sh.

Every accepted message becomes spool/NNNNNN.eml (the bytes after DATA, dot-unstuffed, CRLF
kept) and then spool/NNNNNN.json (the envelope; written last, so its presence means the pair
is complete). Both are on disk before the 250 reply. With --deliver the message also lands in
each local recipient's Dovecot maildir.

Magic recipients (local part): reject-rcpt -> 550 at RCPT, tempfail-rcpt -> 451 at RCPT,
reject-data -> 554 after the final dot, tempfail-data -> 451 after the final dot.

AUTH PLAIN and LOGIN are aiosmtpd's own; CRAM-MD5 is added through the handler's auth_ hook.
"""

import argparse
import asyncio
import hashlib
import hmac
import json
import logging
import os
import signal
import socket
import ssl
import sys
import time

from aiosmtpd.smtp import MISSING, SMTP, AuthResult, LoginPassword, auth_mechanism

SIZE_LIMIT = 10 * 1024 * 1024
MAGIC = ("reject-rcpt", "tempfail-rcpt", "reject-data", "tempfail-data")
log = logging.getLogger("peer")


def read_accounts(path):
    accounts = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line:
                user, password = line.split("\t", 1)
                accounts[user] = password.encode("utf-8")
    return accounts


def split_address(address):
    local, at, domain = address.rpartition("@")
    if not at:
        return address, ""
    return local, domain


def write_atomic(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
        f.flush()
        os.fsync(f.fileno())
    os.rename(tmp, path)


class Peer:
    def __init__(self, args, accounts):
        self.accounts = accounts
        self.spool = args.spool
        self.mail_root = args.deliver
        self.no_auth = args.auth == "off"
        self.count = 0
        self.deliveries = 0
        self.host = socket.gethostname().replace("/", "_").replace(":", "_") or "localhost"

    # --- envelope -----------------------------------------------------------------------------

    def local_user(self, address):
        """Account name for a local recipient in delivery mode, else None."""
        local, domain = split_address(address)
        if domain.lower() not in ("localhost", ""):
            return None
        return local

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        session.host_name = hostname
        if self.no_auth:
            # Every mechanism is excluded, so AUTH itself answers 504; it is not offered.
            responses = [r for r in responses if not r[4:].startswith("AUTH")]
        return responses

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        local = split_address(address)[0].lower()
        if local == "reject-rcpt":
            return f"550 5.1.1 <{address}>: Recipient address rejected"
        if local == "tempfail-rcpt":
            return f"451 4.3.0 <{address}>: Temporary failure, try again later"
        if self.mail_root and local not in MAGIC:
            user = self.local_user(address)
            if user is not None and not os.path.isdir(self.maildir(user)):
                return f"550 5.1.1 <{address}>: Recipient address rejected: User unknown"
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.extend(rcpt_options)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        locals_ = [split_address(a)[0].lower() for a in envelope.rcpt_tos]
        if "reject-data" in locals_:
            return "554 5.6.0 Message rejected"
        if "tempfail-data" in locals_:
            return "451 4.3.0 Temporary failure, try again later"
        data = envelope.original_content or b""
        self.count += 1
        stem = os.path.join(self.spool, f"{self.count:06d}")
        write_atomic(stem + ".eml", data)
        delivered = []
        if self.mail_root:
            for address in envelope.rcpt_tos:
                user = self.local_user(address)
                if user is not None and user not in delivered and os.path.isdir(self.maildir(user)):
                    self.deliver(user, data)
                    delivered.append(user)
        transport = server.transport
        tls = session.ssl is not None or (
            transport is not None and transport.get_extra_info("ssl_object") is not None)
        login = session.login_data
        record = {
            "mail_from": envelope.mail_from,
            "mail_options": envelope.mail_options,
            "rcpt_tos": envelope.rcpt_tos,
            "rcpt_options": envelope.rcpt_options,
            "smtputf8": bool(envelope.smtp_utf8),
            "helo": session.host_name,
            "esmtp": bool(session.extended_smtp),
            "auth_user": login.decode("utf-8", "replace") if isinstance(login, bytes) else login,
            "tls": tls,
            "peer": list(session.peer) if session.peer else None,
            "size": len(data),
            "file": os.path.basename(stem) + ".eml",
            "delivered_to": delivered,
            "time": time.time(),
        }
        write_atomic(stem + ".json", json.dumps(record, ensure_ascii=False).encode("utf-8") + b"\n")
        log.info("stored %s from %s to %s", record["file"], envelope.mail_from, envelope.rcpt_tos)
        return f"250 OK: queued as {self.count:06d}"

    # --- delivery -----------------------------------------------------------------------------

    def maildir(self, user):
        return os.path.join(self.mail_root, user, "Maildir")

    def deliver(self, user, data):
        md = self.maildir(user)
        self.deliveries += 1
        now = time.time()
        name = f"{int(now)}.M{int(now * 1e6) % 1000000}P{os.getpid()}Q{self.deliveries}.{self.host}"
        tmp = os.path.join(md, "tmp", name)
        with open(tmp, "wb") as f:
            f.write(data)
        os.chmod(tmp, 0o600)
        if os.geteuid() == 0:
            st = os.stat(md)
            os.chown(tmp, st.st_uid, st.st_gid)
        os.rename(tmp, os.path.join(md, "new", name))

    # --- AUTH ---------------------------------------------------------------------------------

    def authenticator(self, server, session, envelope, mechanism, auth_data):
        if isinstance(auth_data, LoginPassword):
            user = auth_data.login.decode("utf-8", "replace")
            want = self.accounts.get(user)
            if want is not None and hmac.compare_digest(want, auth_data.password):
                return AuthResult(success=True, auth_data=auth_data)
        return AuthResult(success=False, handled=False)

    @auth_mechanism("CRAM-MD5")
    async def auth_CRAM_MD5(self, server, args):
        if len(args) != 1:
            await server.push("501 5.5.2 CRAM-MD5 takes no initial response")
            return AuthResult(success=False, handled=True)
        challenge = f"<{os.getpid()}.{int.from_bytes(os.urandom(6), 'big')}@localhost>".encode()
        answer = await server.challenge_auth(challenge)
        if answer is MISSING:
            return AuthResult(success=False, handled=True)
        user, _, digest = answer.rpartition(b" ")
        want = self.accounts.get(user.decode("utf-8", "replace"))
        if want is not None:
            expect = hmac.new(want, challenge, hashlib.md5).hexdigest().encode()
            if hmac.compare_digest(expect, digest.lower()):
                return AuthResult(success=True, auth_data=LoginPassword(user, b""))
        return AuthResult(success=False, handled=False)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--host", default="127.0.0.1", help="address, or addresses separated by commas")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--smtps-port", type=int)
    ap.add_argument("--auth", choices=("optional", "required", "off"), default="optional")
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--require-starttls", action="store_true")
    ap.add_argument("--no-smtputf8", action="store_true")
    ap.add_argument("--deliver", metavar="MAIL_ROOT")
    ap.add_argument("--spool", required=True)
    ap.add_argument("--accounts", required=True)
    ap.add_argument("--pid-file", required=True)
    args = ap.parse_args()

    logging.basicConfig(level=logging.INFO, stream=sys.stderr,
                        format="%(asctime)s %(name)s %(levelname)s %(message)s")
    handler = Peer(args, read_accounts(args.accounts))
    ctx = None
    if args.cert:
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(args.cert, args.key)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    def factory(starttls):
        return SMTP(handler, hostname="localhost", loop=loop,
                    data_size_limit=SIZE_LIMIT,
                    enable_SMTPUTF8=not args.no_smtputf8,
                    tls_context=ctx if starttls else None,
                    require_starttls=bool(starttls and args.require_starttls),
                    auth_require_tls=False,
                    auth_required=args.auth == "required",
                    auth_exclude_mechanism=("PLAIN", "LOGIN", "CRAM-MD5") if args.auth == "off" else None,
                    authenticator=handler.authenticator)

    hosts = args.host.split(",")
    servers = [loop.run_until_complete(
        loop.create_server(lambda: factory(True), hosts, args.port, reuse_address=True))]
    if ctx is not None and args.smtps_port:
        servers.append(loop.run_until_complete(
            loop.create_server(lambda: factory(False), hosts, args.smtps_port,
                               ssl=ctx, reuse_address=True)))

    stop = loop.create_future()
    for sig in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(sig, lambda: stop.done() or stop.set_result(None))
    with open(args.pid_file + ".tmp", "w") as f:
        f.write(f"{os.getpid()}\n")
    os.rename(args.pid_file + ".tmp", args.pid_file)
    log.info("listening on %s:%d%s", args.host, args.port,
             f" and {args.smtps_port} (TLS)" if len(servers) > 1 else "")
    loop.run_until_complete(stop)
    for s in servers:
        s.close()
        loop.run_until_complete(s.wait_closed())
    log.info("stopped")


if __name__ == "__main__":
    main()
