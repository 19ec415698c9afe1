#!/usr/bin/python3
"""Checks that the test peers started by peers.sh behave as the library's tests expect.

Standard library only (poplib, smtplib). Reads peers.env: the path given as the first
argument, else $ZOV_PEER_DIR/peers.env, $PEER_DIR/peers.env, or the PEER_DIR remembered in
$TMPDIR/mail-peers-<uid>.dir. Ends with "N passed, N failed"; exits non-zero on a failure.
"""

import base64
import hashlib
import hmac
import json
import os
import poplib
import re
import smtplib
import subprocess
import sys
import uuid

ACCOUNTS = {"alice": "secret1", "bob": "secret2", "carol": "pa ss wörd"}
HERE = os.path.dirname(os.path.abspath(__file__))


def find_env():
    if len(sys.argv) > 1:
        path = sys.argv[1]
        return os.path.join(path, "peers.env") if os.path.isdir(path) else path
    for var in ("ZOV_PEER_DIR", "PEER_DIR"):
        if os.environ.get(var):
            return os.path.join(os.environ[var], "peers.env")
    memo = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"mail-peers-{os.getuid()}.dir")
    with open(memo, encoding="utf-8") as f:
        return os.path.join(f.readline().strip(), "peers.env")


def load_env(path):
    env = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                key, _, value = line.partition("=")
                env[key] = value
    return env


class Runner:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, name, fn, *args):
        try:
            fn(*args)
        except Exception as e:  # a failed check of any kind is reported, and the run goes on
            self.failed += 1
            print(f"FAIL {name}: {type(e).__name__}: {e}")
        else:
            self.passed += 1
            print(f"ok   {name}")


def expect(cond, what):
    if not cond:
        raise AssertionError(what)


def crlf(data):
    """The message as POP3 and SMTP carry it: every line ending CRLF."""
    return re.sub(rb"\r?\n", b"\r\n", data)


class Peers:
    def __init__(self, env):
        self.env = env
        self.host = env.get("ZOV_PEER_HOST", "127.0.0.1")
        self.pop3_port = int(env["ZOV_POP3_PORT"])
        self.maildir_root = env["ZOV_MAILDIR_ROOT"]
        self.deliver_script = env.get("ZOV_DELIVER", os.path.join(HERE, "deliver.sh"))
        self.smtp = {
            "aiosmtpd": (int(env["ZOV_SMTP_AIO_PORT"]), env["ZOV_AIO_SPOOL"]),
            "smtp-server": (int(env["ZOV_SMTP_NODE_PORT"]), env["ZOV_NODE_SPOOL"]),
        }

    # --- POP3 ---------------------------------------------------------------------------------

    def pop(self):
        return poplib.POP3(self.host, self.pop3_port, timeout=10)

    def login(self, user):
        p = self.pop()
        p.user(user)
        p.pass_(ACCOUNTS[user])
        return p

    def deliver(self, user, data):
        out = subprocess.run(["bash", self.deliver_script, user, "-"], input=data, capture_output=True,
                             env=dict(os.environ, PEER_DIR=self.env["ZOV_PEER_DIR"]), check=True)
        return out.stdout.decode().strip()

    def greeting_and_capa(self):
        p = self.pop()
        try:
            welcome = p.getwelcome()
            expect(welcome.startswith(b"+OK Dovecot"), f"greeting {welcome!r}")
            expect(re.search(rb"<[^<>@\s]+@[^<>\s]+>$", welcome), f"no APOP timestamp in {welcome!r}")
            capa = p.capa()
            for word in ("TOP", "UIDL", "USER", "SASL"):
                expect(word in capa, f"{word} missing in CAPA {capa}")
            expect({"PLAIN", "LOGIN", "CRAM-MD5", "SCRAM-SHA-256"} <= set(capa["SASL"]), f"SASL {capa['SASL']}")
        finally:
            p.quit()

    def pop3_scram(self, user):
        # RFC 5802 by hand over POP3 AUTH (RFC 5034), checking the server's signature too.
        p = self.pop()
        try:
            nonce = base64.b64encode(os.urandom(18)).decode()
            bare = f"n={user},r={nonce}"
            resp = p._shortcmd("AUTH SCRAM-SHA-256 " + base64.b64encode(("n,," + bare).encode()).decode())
            expect(resp.startswith(b"+ "), f"AUTH SCRAM-SHA-256: {resp!r}")
            first = base64.b64decode(resp[2:]).decode()
            attrs = dict(kv.split("=", 1) for kv in first.split(","))
            expect(attrs["r"].startswith(nonce), "server nonce does not extend the client's")
            salted = hashlib.pbkdf2_hmac("sha256", ACCOUNTS[user].encode(), base64.b64decode(attrs["s"]),
                                         int(attrs["i"]))
            client_key = hmac.new(salted, b"Client Key", hashlib.sha256).digest()
            without_proof = "c=biws,r=" + attrs["r"]
            auth = f"{bare},{first},{without_proof}".encode()
            signature = hmac.new(hashlib.sha256(client_key).digest(), auth, hashlib.sha256).digest()
            proof = bytes(a ^ b for a, b in zip(client_key, signature))
            final = f"{without_proof},p={base64.b64encode(proof).decode()}"
            resp = p._shortcmd(base64.b64encode(final.encode()).decode())
            server_key = hmac.new(salted, b"Server Key", hashlib.sha256).digest()
            want = "v=" + base64.b64encode(hmac.new(server_key, auth, hashlib.sha256).digest()).decode()
            expect(resp.startswith(b"+ ") and base64.b64decode(resp[2:]).decode() == want,
                   f"server signature {resp!r}")
            resp = p._shortcmd("")
            expect(resp.startswith(b"+OK"), f"after SCRAM: {resp!r}")
        finally:
            p.quit()

    def smtp_xoauth2(self, name):
        tokens = dict(line.split("\t", 1) for line in open(self.env["ZOV_PEER_TOKENS"]).read().splitlines() if line)
        s = self.smtp_conn(name)
        try:
            blob = base64.b64encode(f"user=alice\x01auth=Bearer {tokens['alice']}\x01\x01".encode()).decode()
            code, msg = s.docmd("AUTH", "XOAUTH2 " + blob)
            expect(code == 235, f"AUTH XOAUTH2: {code} {msg!r}")
        finally:
            s.quit()
        s = self.smtp_conn(name)
        try:
            blob = base64.b64encode(b"user=alice\x01auth=Bearer wrong\x01\x01").decode()
            code, msg = s.docmd("AUTH", "XOAUTH2 " + blob)
            expect(code == 334 and b"401" in base64.b64decode(msg), f"wrong token: {code} {msg!r}")
            code, msg = s.docmd("")
            expect(code == 535, f"after the empty answer: {code} {msg!r}")
        finally:
            s.close()

    def user_pass(self, user):
        p = self.login(user)
        try:
            count, size = p.stat()
            expect(count >= 0 and size >= 0, "STAT")
        finally:
            p.quit()

    def apop(self, user):
        p = self.pop()
        try:
            resp = p.apop(user, ACCOUNTS[user])
            expect(resp.startswith(b"+OK"), resp)
            p.stat()
        finally:
            p.quit()

    def wrong_password(self):
        p = self.pop()
        try:
            p.user("alice")
            try:
                p.pass_("not-the-password")
            except poplib.error_proto as e:
                expect(str(e).startswith("b'-ERR [AUTH]"), f"reply {e}")
            else:
                raise AssertionError("wrong password accepted")
        finally:
            p.quit()

    def mailbox_round_trip(self):
        """deliver.sh drops a message in; STAT/LIST/UIDL/TOP/RETR give it back byte for byte."""
        token = uuid.uuid4().hex
        # LF line ends on disk, a line starting with a dot, and one that is a dot alone.
        body = (f"From: selftest@localhost\nTo: bob@localhost\nSubject: pop3 {token}\n"
                f"Message-ID: <{token}@localhost>\n\nfirst line\n.leading dot\n.\n..two dots\n"
                "last line\n").encode()
        want = crlf(body)
        p = self.login("bob")
        before = p.stat()[0]
        p.quit()
        self.deliver("bob", body)

        p = self.login("bob")
        try:
            count, total = p.stat()
            expect(count == before + 1, f"STAT {count}, expected {before + 1}")
            n = count
            _, listing, _ = p.list()
            sizes = {int(a): int(b) for a, b in (line.split() for line in listing)}
            expect(len(sizes) == count and sum(sizes.values()) == total, "LIST disagrees with STAT")
            expect(sizes[n] == len(want), f"LIST size {sizes[n]} != {len(want)} (CRLF)")
            one = p.list(n)
            expect(one.split()[1:] == [str(n).encode(), str(len(want)).encode()], f"LIST n: {one!r}")
            _, uidls, _ = p.uidl()
            uids = dict(line.split() for line in uidls)
            expect(len(set(uids.values())) == len(uids), "UIDL not unique")
            uid = uids[str(n).encode()]
            expect(re.fullmatch(rb"[0-9A-Fa-f]{16}", uid), f"UIDL format {uid!r}")
            _, top0, _ = p.top(n, 0)
            head = want.split(b"\r\n\r\n", 1)[0].split(b"\r\n")
            expect(top0 == head + [b""], f"TOP n 0: {top0!r}")
            _, top2, _ = p.top(n, 2)
            expect(top2 == head + [b"", b"first line", b".leading dot"], f"TOP n 2: {top2!r}")
            _, lines, octets = p.retr(n)
            got = b"\r\n".join(lines) + b"\r\n"
            expect(got == want, f"RETR differs:\n{got!r}\n{want!r}")
        finally:
            p.quit()
        # The UIDL stays the same in the next session; then the message is deleted again.
        p = self.login("bob")
        try:
            expect(p.uidl(n).split()[2] == uid, "UIDL changed between sessions")
            p.dele(n)
        finally:
            p.quit()
        p = self.login("bob")
        try:
            expect(p.stat()[0] == before, "DELE + QUIT did not expunge")
        finally:
            p.quit()

    # --- SMTP ---------------------------------------------------------------------------------

    def smtp_conn(self, name):
        s = smtplib.SMTP(self.host, self.smtp[name][0], timeout=10)
        s.ehlo("selftest.example")
        return s

    def smtp_ehlo(self, name, mechs):
        s = self.smtp_conn(name)
        try:
            expect(s.has_extn("auth"), "no AUTH in EHLO")
            offered = set(s.esmtp_features["auth"].upper().split())
            expect(set(mechs) <= offered, f"AUTH offers {offered}")
            expect(s.has_extn("size") and s.has_extn("8bitmime"), "SIZE/8BITMIME missing")
        finally:
            s.quit()

    def smtp_auth(self, name, mech, user, initial=True):
        s = self.smtp_conn(name)
        try:
            s.user, s.password = user, ACCOUNTS[user]
            method = {"PLAIN": s.auth_plain, "LOGIN": s.auth_login, "CRAM-MD5": s.auth_cram_md5}[mech]
            code, _ = s.auth(mech, method, initial_response_ok=initial)
            expect(code == 235, f"AUTH {mech}: {code}")
        finally:
            s.quit()

    def smtp_auth_utf8(self, name):
        # smtplib encodes AUTH PLAIN as ASCII, so carol's password goes out by hand as UTF-8.
        s = self.smtp_conn(name)
        try:
            blob = base64.b64encode(f"\0carol\0{ACCOUNTS['carol']}".encode()).decode()
            code, msg = s.docmd("AUTH", "PLAIN " + blob)
            expect(code == 235, f"AUTH PLAIN carol: {code} {msg!r}")
        finally:
            s.quit()
        s = self.smtp_conn(name)
        try:
            code, msg = s.docmd("AUTH", "CRAM-MD5")
            expect(code == 334, f"AUTH CRAM-MD5: {code}")
            digest = hmac.new(ACCOUNTS["carol"].encode(), base64.b64decode(msg), hashlib.md5).hexdigest()
            code, msg = s.docmd(base64.b64encode(f"carol {digest}".encode()).decode())
            expect(code == 235, f"CRAM-MD5 carol: {code} {msg!r}")
        finally:
            s.quit()

    def smtp_wrong_password(self, name):
        s = self.smtp_conn(name)
        try:
            s.user, s.password = "alice", "wrong"
            try:
                s.auth("PLAIN", s.auth_plain)
            except smtplib.SMTPAuthenticationError as e:
                expect(e.smtp_code == 535, f"code {e.smtp_code}")
            else:
                raise AssertionError("wrong password accepted")
        finally:
            s.quit()

    def spool_pair(self, name, token):
        spool = self.smtp[name][1]
        for entry in sorted(os.listdir(spool)):
            if entry.endswith(".json"):
                with open(os.path.join(spool, entry[:-5] + ".eml"), "rb") as f:
                    data = f.read()
                if token.encode() in data:
                    with open(os.path.join(spool, entry), encoding="utf-8") as f:
                        return data, json.load(f)
        raise AssertionError(f"no spool pair holds {token}")

    def maildir_file(self, user, token):
        new = os.path.join(self.maildir_root, user, "Maildir", "new")
        cur = os.path.join(self.maildir_root, user, "Maildir", "cur")
        for folder in (new, cur):
            for entry in os.listdir(folder):
                with open(os.path.join(folder, entry), "rb") as f:
                    data = f.read()
                if token.encode() in data:
                    return data
        raise AssertionError(f"{token} not in {user}'s maildir")

    def smtp_message(self, name):
        """An authenticated message to two users: spool bytes, envelope, maildir and POP3 agree."""
        token = uuid.uuid4().hex
        msg = (f"From: alice@localhost\r\nTo: bob@localhost, carol@localhost\r\n"
               f"Subject: smtp {name} {token}\r\nMessage-ID: <{token}@localhost>\r\n\r\n"
               ".a line that starts with a dot\r\n.\r\n..\r\nlast line\r\n").encode()
        s = self.smtp_conn(name)
        try:
            s.user, s.password = "alice", ACCOUNTS["alice"]
            s.auth("LOGIN", s.auth_login)
            refused = s.sendmail("alice@localhost", ["bob@localhost", "carol@localhost"], msg)
            expect(refused == {}, f"refused {refused}")
            # Written before the 250 reply: readable at once.
            data, meta = self.spool_pair(name, token)
        finally:
            s.quit()
        expect(data == msg, f"spool bytes differ:\n{data!r}\n{msg!r}")
        expect(meta["mail_from"] == "alice@localhost", f"mail_from {meta['mail_from']}")
        expect(meta["rcpt_tos"] == ["bob@localhost", "carol@localhost"], f"rcpt_tos {meta['rcpt_tos']}")
        expect(meta["auth_user"] == "alice", f"auth_user {meta['auth_user']}")
        expect(meta["size"] == len(msg) and meta["esmtp"] and meta["tls"] is False, f"meta {meta}")
        expect(f"SIZE={len(msg)}" in meta["mail_options"], f"mail_options {meta['mail_options']}")
        expect(meta["helo"] == "selftest.example", f"helo {meta['helo']}")
        expect(self.maildir_file("bob", token) == msg, "bob's maildir copy differs")
        expect(self.maildir_file("carol", token) == msg, "carol's maildir copy differs")
        # And POP3 hands it out unchanged.
        p = self.login("carol")
        try:
            count = p.stat()[0]
            found = None
            for n in range(count, 0, -1):
                if token.encode() in b"\r\n".join(p.top(n, 0)[1]):
                    found = n
                    break
            expect(found is not None, "message not visible over POP3")
            lines = p.retr(found)[1]
            expect(b"\r\n".join(lines) + b"\r\n" == msg, "POP3 RETR differs from what was sent")
            p.dele(found)
        finally:
            p.quit()

    def smtp_error_paths(self, name):
        s = self.smtp_conn(name)
        try:
            cases = [("reject-rcpt@localhost", 550), ("tempfail-rcpt@localhost", 451),
                     ("nosuchuser@localhost", 550)]
            for rcpt, want in cases:
                s.mail("alice@localhost")
                code, text = s.rcpt(rcpt)
                expect(code == want, f"RCPT {rcpt}: {code} {text!r}")
                s.rset()
            for rcpt, want in (("reject-data@localhost", 554), ("tempfail-data@localhost", 451)):
                s.mail("alice@localhost")
                code, _ = s.rcpt(rcpt)
                expect(code == 250, f"RCPT {rcpt}: {code}")
                code, text = s.data(b"Subject: refused\r\n\r\nbody\r\n")
                expect(code == want, f"DATA to {rcpt}: {code} {text!r}")
            # Partly refused recipients: the rest still get the message; the session goes on.
            token = uuid.uuid4().hex
            msg = f"Subject: partial {token}\r\n\r\nbody\r\n".encode()
            refused = s.sendmail("alice@localhost", ["reject-rcpt@localhost", "bob@localhost"], msg)
            expect(list(refused) == ["reject-rcpt@localhost"], f"refused {refused}")
            data, meta = self.spool_pair(name, token)
            expect(data == msg and meta["rcpt_tos"] == ["bob@localhost"], f"meta {meta}")
            expect(meta["auth_user"] is None, "auth_user set without AUTH")
        finally:
            s.quit()


def main():
    path = find_env()
    env = load_env(path)
    print(f"peers from {path}")
    peers = Peers(env)
    r = Runner()
    r.check("pop3 greeting with APOP timestamp and CAPA", peers.greeting_and_capa)
    r.check("pop3 USER/PASS alice", peers.user_pass, "alice")
    r.check("pop3 USER/PASS carol (spaces, UTF-8)", peers.user_pass, "carol")
    r.check("pop3 APOP alice", peers.apop, "alice")
    r.check("pop3 APOP carol", peers.apop, "carol")
    r.check("pop3 wrong password refused", peers.wrong_password)
    r.check("pop3 AUTH SCRAM-SHA-256 alice", peers.pop3_scram, "alice")
    r.check("pop3 AUTH SCRAM-SHA-256 carol (UTF-8)", peers.pop3_scram, "carol")
    r.check("pop3 STAT/LIST/UIDL/TOP/RETR of a delivered message", peers.mailbox_round_trip)
    for name, mechs in (("aiosmtpd", ("PLAIN", "LOGIN", "CRAM-MD5")),
                        ("smtp-server", ("PLAIN", "LOGIN", "CRAM-MD5"))):
        r.check(f"{name} EHLO offers AUTH {' '.join(mechs)}", peers.smtp_ehlo, name, mechs)
        r.check(f"{name} AUTH PLAIN", peers.smtp_auth, name, "PLAIN", "alice")
        r.check(f"{name} AUTH PLAIN without initial response", peers.smtp_auth, name, "PLAIN", "bob", False)
        r.check(f"{name} AUTH LOGIN", peers.smtp_auth, name, "LOGIN", "bob")
        r.check(f"{name} AUTH LOGIN without initial response", peers.smtp_auth, name, "LOGIN", "alice", False)
        r.check(f"{name} AUTH CRAM-MD5", peers.smtp_auth, name, "CRAM-MD5", "alice")
        r.check(f"{name} AUTH PLAIN and CRAM-MD5 with a UTF-8 password", peers.smtp_auth_utf8, name)
        r.check(f"{name} wrong password gets 535", peers.smtp_wrong_password, name)
        r.check(f"{name} message to spool, maildir and POP3", peers.smtp_message, name)
        r.check(f"{name} magic recipients and partial refusal", peers.smtp_error_paths, name)
    if env.get("ZOV_PEER_TOKENS"):
        r.check("smtp-server AUTH XOAUTH2 with the right and a wrong token", peers.smtp_xoauth2, "smtp-server")
    print(f"{r.passed} passed, {r.failed} failed")
    return 1 if r.failed else 0


if __name__ == "__main__":
    sys.exit(main())
