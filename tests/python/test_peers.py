#!/usr/bin/env python3
"""The zovml package against the real servers of tests/peers (started by scripts/test.sh,
which exports peers.env): a message with an attachment sent through aiosmtpd and through
Nodemailer's smtp-server with a login, delivered into Dovecot and fetched back over POP3,
and refused logins on both sides. Skipped when the peers are not running.

With ZOVML_TEST_INSTALLED=1 the installed package is tested, as in test_binding.py.
"""
import os
import sys
import tempfile
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
if os.environ.get("ZOVML_TEST_INSTALLED") != "1":
    sys.path.insert(0, os.path.join(REPO, "bindings", "python"))

import zovml  # noqa: E402

HOST = os.environ.get("ZOV_PEER_HOST", "127.0.0.1")
POP3 = int(os.environ.get("ZOV_POP3_PORT") or 0)
SMTP = {"aiosmtpd": int(os.environ.get("ZOV_SMTP_AIO_PORT") or 0),
        "smtp-server": int(os.environ.get("ZOV_SMTP_NODE_PORT") or 0)}
# dave's mailbox belongs to these tests alone (the other peer tests empty alice's, bob's and
# carol's while they run); messages are still found by their subject.
USER, PASSWORD = "dave", "secret4"


@unittest.skipUnless(POP3 and all(SMTP.values()),
                     "the real peers are not running (start them with tests/peers/peers.sh up "
                     "and export peers.env)")
class RealPeersTest(unittest.TestCase):
    def find(self, subject, timeout=15.0):
        """The number of the message in dave's mailbox with this subject, waiting for it."""
        deadline = time.monotonic() + timeout
        while True:
            with zovml.Client(timeout_ms=10000) as client:
                ch = client.channel(0)
                ch.pop3_connect(HOST, USER, PASSWORD, port=POP3)
                for n in range(ch.count(), 0, -1):
                    if f"Subject: {subject}".encode() in ch.top(n, 0):
                        ch.close()
                        return n
                ch.close()
            if time.monotonic() > deadline:
                self.fail(f"no message '{subject}' arrived in {timeout} s")
            time.sleep(0.2)

    def test_send_with_login_then_fetch_the_attachment_back(self):
        payload = bytes(range(256)) * 40
        for server, port in SMTP.items():
            with self.subTest(server=server), tempfile.TemporaryDirectory() as d:
                subject = f"python {server} {uuid.uuid4().hex}"
                data = os.path.join(d, "data.bin")
                with open(data, "wb") as f:
                    f.write(payload)
                accepted = zovml.send(HOST, "Alice <alice@localhost>", ["dave@localhost"],
                                      subject, text="Hello Dave,\r\nsee the file.",
                                      attachments=[data], port=port, user=USER,
                                      password=PASSWORD, timeout_ms=10000)
                self.assertEqual(accepted, 1)
                n = self.find(subject)
                out = os.path.join(d, "in")
                os.mkdir(out)
                got = zovml.retrieve(HOST, USER, PASSWORD, out, message=n, port=POP3,
                                     timeout_ms=10000)
                self.assertIn("see the file.", got.text())
                self.assertEqual([a.name for a in got.attachments], ["data.bin"])
                with open(got.attachments[0].path, "rb") as f:
                    self.assertEqual(f.read(), payload)

    def test_refused_logins_raise_with_the_server_reply(self):
        with self.assertRaises(zovml.ZovError) as e:
            zovml.count(HOST, USER, "wrong", port=POP3)
        self.assertEqual(e.exception.code, zovml.POP3_ERROR)
        with self.assertRaises(zovml.ZovError) as e:
            zovml.send(HOST, "alice@localhost", ["dave@localhost"], "never", text="x",
                       port=SMTP["aiosmtpd"], user=USER, password="wrong", timeout_ms=10000)
        self.assertEqual(e.exception.code, zovml.SMTP_ERROR)
        self.assertRegex(e.exception.text, r"\b535\b")


if __name__ == "__main__":
    unittest.main()
