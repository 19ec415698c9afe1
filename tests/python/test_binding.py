#!/usr/bin/env python3
"""Tests of the zovml package (bindings/python): every export is bound, the codecs, and the
Pythonic send and retrieve wrappers against a small scripted server on 127.0.0.1 and in
source mode.

Run by ctest (ZOVML_LIBRARY names the built library, PYTHONPATH the binding's folder), or by
hand:  ZOVML_LIBRARY=build/libzovml.so.1 python3 tests/python/test_binding.py -v
With ZOVML_TEST_INSTALLED=1 (scripts/test-python-package.sh) the package installed in the
running interpreter's environment is tested instead of the source folder.
"""
import base64
import os
import re
import socket
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.normpath(os.path.join(HERE, "..", ".."))
INSTALLED = os.environ.get("ZOVML_TEST_INSTALLED") == "1"
if not INSTALLED:
    sys.path.insert(0, os.path.join(REPO, "bindings", "python"))

import zovml  # noqa: E402


class PackageTest(unittest.TestCase):
    def test_version_is_the_library_version(self):
        with open(os.path.join(REPO, "CMakeLists.txt")) as f:
            version = re.search(r"project\(zovml VERSION ([0-9.]+)", f.read()).group(1)
        self.assertEqual(zovml.__version__, version)

    def test_the_package_carries_its_type_marker(self):
        here = os.path.dirname(zovml.__file__)
        self.assertTrue(os.path.isfile(os.path.join(here, "py.typed")))

    @unittest.skipUnless(INSTALLED, "tests the installed package (ZOVML_TEST_INSTALLED=1)")
    def test_installed_package_and_library_are_not_the_checkout(self):
        self.assertTrue(zovml.__file__.startswith(sys.prefix), zovml.__file__)
        self.assertIsNone(os.environ.get("ZOVML_LIBRARY"))
        loaded = zovml.load()._name
        self.assertFalse(os.path.abspath(loaded).startswith(os.path.join(REPO, "build")), loaded)
        self.assertEqual(zovml.encode_base64(b"abc"), "YWJj\r\n")


class ScriptedServer:
    """Answers client lines by prefix rules, in a thread, for one connection at a time.

    rules: list of (prefix, reply); a reply without a line end gets CR LF. A "DATA" whose reply
    starts with "3" reads message data up to CRLF.CRLF and answers `data_end`. QUIT gets
    `quit_reply` and ends the connection. Records every line and data block.
    """

    def __init__(self, greeting, rules, data_end="250 queued", quit_reply="221 bye"):
        self.greeting, self.rules = greeting, rules
        self.data_end, self.quit_reply = data_end, quit_reply
        self.lines, self.blocks, self.errors = [], [], []
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.sock.settimeout(10)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    @staticmethod
    def _line(text):
        data = text.encode("utf-8") if isinstance(text, str) else text
        return data if data.endswith(b"\n") else data + b"\r\n"

    def _run(self):
        try:
            conn, _ = self.sock.accept()
        except OSError as e:
            self.errors.append(f"accept: {e}")
            return
        conn.settimeout(10)
        f = conn.makefile("rb")
        try:
            conn.sendall(self._line(self.greeting))
            while True:
                raw = f.readline()
                if not raw:
                    break
                line = raw.rstrip(b"\r\n").decode("utf-8", "replace")
                self.lines.append(line)
                if line.upper().startswith("QUIT"):
                    conn.sendall(self._line(self.quit_reply))
                    break
                reply = next((r for p, r in self.rules if line.upper().startswith(p.upper())),
                             "500 unrecognized")
                conn.sendall(self._line(reply))
                if line.upper().startswith("DATA") and reply.startswith("3"):
                    block = b""
                    while not block.endswith(b"\r\n.\r\n"):
                        piece = f.readline()
                        if not piece:
                            break
                        block += piece
                    self.blocks.append(block)
                    conn.sendall(self._line(self.data_end))
        except OSError as e:
            self.errors.append(str(e))
        finally:
            f.close()
            conn.close()
            self.sock.close()

    def wait(self):
        self.thread.join(15)
        return not self.thread.is_alive()


MIME = (b"From: <bob@test>\r\n"
        b"Subject: =?iso-8859-1?q?Gr=FC=DFe?=\r\n"
        b"MIME-Version: 1.0\r\n"
        b"Content-Type: multipart/mixed; boundary=\"XYZ\"\r\n"
        b"\r\n"
        b"--XYZ\r\n"
        b"Content-Type: text/plain\r\n"
        b"\r\n"
        b"See the attachment.\r\n"
        b"--XYZ\r\n"
        b"Content-Type: application/pdf; name=\"a.pdf\"\r\n"
        b"Content-Transfer-Encoding: base64\r\n"
        b"Content-Disposition: attachment; filename=\"a.pdf\"\r\n"
        b"\r\n"
        b"JVBERi0xLjQKJcOkw7zDtsOfCg==\r\n"
        b"--XYZ--\r\n")
PDF = base64.b64decode(b"JVBERi0xLjQKJcOkw7zDtsOfCg==")


class ExportsTest(unittest.TestCase):
    def test_every_export_of_the_header_is_bound(self):
        with open(os.path.join(REPO, "include", "zovml.h")) as f:
            names = re.findall(r"ZOV_CALL\s+(Zov\w+)\s*\(", f.read())
        self.assertEqual(len(names), 36)
        self.assertEqual(sorted(names), sorted(zovml.PROTOTYPES))
        handle = zovml.load(os.environ.get("ZOVML_LIBRARY"))
        for name in names:
            fn = getattr(handle, name)
            self.assertIs(fn.restype, zovml.ctypes.c_int32, name)
            self.assertIsNotNone(fn.argtypes, name)

    def test_header_codes_match_the_module(self):
        with open(os.path.join(REPO, "include", "zovml.h")) as f:
            codes = dict((n, int(v)) for n, v in
                         re.findall(r"#define\s+ZOV_(\w+)\s+\(?(-?\d+)\)?", f.read()))
        checked = 0
        for name, value in codes.items():
            if hasattr(zovml, name):
                self.assertEqual(getattr(zovml, name), value, name)
                checked += 1
        self.assertGreater(checked, 90)


class CodecTest(unittest.TestCase):
    def test_base64_round_trip_and_line_layout(self):
        data = bytes(range(256)) * 3
        text = zovml.encode_base64(data)
        self.assertEqual(text, base64.encodebytes(data).decode().replace("\n", "\r\n"))
        self.assertEqual(zovml.decode_base64(text), data)
        self.assertEqual(zovml.decode_base64("SGVs bG8=\n"), b"Hello")
        self.assertEqual(zovml.encode_base64(b""), "")

    def test_quote_extract_and_utf8(self):
        self.assertEqual(zovml.quote("a=b\tc"), "a=3Db=09c")
        head = "From: x\r\nsubject: Hi there\r\nTo: y\r\n"
        self.assertEqual(zovml.extract_text(head, "SUBJECT:"), "subject: Hi there\r\n")
        self.assertEqual(zovml.extract_line(head, 3), "To: y\r\n")
        self.assertEqual(zovml.extract_line(head, 4), "")
        self.assertEqual(zovml.encode_utf8(0x20AC), "€".encode())
        used, value = zovml.decode_utf8("€".encode())
        self.assertEqual((used, value), (3, 0x20AC))

    def test_verify_format(self):
        self.assertTrue(zovml.verify_format("alice@localhost"))
        self.assertTrue(zovml.verify_format("Alice <alice@localhost>"))
        with self.assertRaises(zovml.ZovError) as e:
            zovml.verify_format("<a@b@c>")
        self.assertEqual(e.exception.code, -53)
        with self.assertRaises(zovml.ZovError) as e:
            zovml.verify_format("<nobody>")
        self.assertEqual(e.exception.code, -39)


class ClientTest(unittest.TestCase):
    def test_attach_release_and_error_texts(self):
        with zovml.Client(2) as client:
            self.assertEqual(zovml.error_text(-73), "Channel out of range.")
            self.assertEqual(zovml.error_text(0), "Cannot comply")
            ch = client.channel(1)
            self.assertEqual(ch.statistics(zovml.STAT_VERSION), 1034)
            with self.assertRaises(zovml.ZovError) as e:
                zovml.Client(1).__enter__()
            self.assertEqual(e.exception.code, zovml.ALREADY_ATTACHED)
        # Released: channel functions answer -71 again.
        self.assertEqual(zovml.lib.ZovStatistics(0, zovml.STAT_VERSION), zovml.NOT_ATTACHED)

    def test_debug_buffer_holds_size_plus_one(self):
        with zovml.Client(1) as client:
            line = client.channel(0).debug(zovml.DEBUG_DATE_LINE)
            self.assertTrue(line.startswith("Date: "), line)


class SendTest(unittest.TestCase):
    def smtp(self, rcpt="250 ok", **kw):
        return ScriptedServer("220 test ready", [("HELO", "250 hello"), ("EHLO", kw.get(
            "ehlo", "250 hello")), ("AUTH", "235 ok"), ("MAIL", "250 ok"), ("RCPT", rcpt),
            ("DATA", "354 go")])

    def test_send_text_with_attachment(self):
        with tempfile.TemporaryDirectory() as d:
            att = os.path.join(d, "a.pdf")
            with open(att, "wb") as f:
                f.write(PDF)
            s = self.smtp()
            n = zovml.send("127.0.0.1", "Alice <alice@test>", ["bob@test", "carol@test"],
                           "Hello", text="Body text", attachments=[att], port=s.port,
                           timeout_ms=5000)
            self.assertTrue(s.wait())
        self.assertEqual(n, 2)
        self.assertIn("MAIL FROM:<alice@test>", s.lines)
        self.assertIn("RCPT TO:<carol@test>", s.lines)
        data = s.blocks[0]
        self.assertIn(b"Subject: Hello\r\n", data)
        self.assertIn(b"Body text", data)
        self.assertIn(b"JVBERi0xLjQKJcOkw7zDtsOfCg==", data)

    def test_str_goes_as_utf8_in_the_forms_readers_decode(self):
        import email
        import email.policy
        with tempfile.TemporaryDirectory() as d:
            att = os.path.join(d, "отчёт.pdf")
            with open(att, "wb") as f:
                f.write(PDF)
            s = self.smtp()
            zovml.send("127.0.0.1", "Jörg Müller <alice@test>", ["bob@test"], "Привет, 世界 😀",
                       text="Grüße\n", attachments=[att], port=s.port, timeout_ms=5000)
            self.assertTrue(s.wait())
        data = s.blocks[0]
        self.assertNotIn("Привет".encode(), data)  # only encoded words on the wire
        msg = email.message_from_bytes(data[:-3], policy=email.policy.default)
        self.assertEqual(msg["subject"], "Привет, 世界 😀")
        self.assertEqual(msg["from"].addresses[0].display_name, "Jörg Müller")
        names = [p.get_filename() for p in msg.iter_attachments()]
        self.assertEqual(names, ["отчёт.pdf"])
        self.assertEqual(msg.get_body(("plain",)).get_content().rstrip(), "Grüße")

    def test_text_that_is_not_utf8_is_refused(self):
        s = self.smtp()
        with self.assertRaises(zovml.ZovError) as e:
            zovml.send("127.0.0.1", "alice@test", ["bob@test"], "caf\udce9", text="x", port=s.port,
                       timeout_ms=5000)
        self.assertEqual(e.exception.code, zovml.BAD_UTF8)
        self.assertEqual(e.exception.text, "Text is not valid UTF-8.")
        s.wait()
        self.assertFalse(any(line.startswith("MAIL") for line in s.lines))

    def test_sessions_run_without_the_librarys_pacing(self):
        # At the library's default step delay the fixed pauses alone (after the connect, the
        # greeting, HELO and the close) take well over a second.
        s = self.smtp()
        start = time.monotonic()
        zovml.send("127.0.0.1", "alice@test", "bob@test", "x", text="x", port=s.port,
                   timeout_ms=5000)
        self.assertLess(time.monotonic() - start, 0.5)
        self.assertTrue(s.wait())
        s = self.smtp()
        start = time.monotonic()
        with zovml.Client(timeout_ms=5000, step_delay=25) as client:
            client.channel(0).smtp_connect("127.0.0.1", "alice@test", port=s.port)
            client.channel(0).close()
        self.assertGreater(time.monotonic() - start, 1.0)
        self.assertTrue(s.wait())

    def test_send_html_with_login(self):
        s = self.smtp(ehlo="250-test\r\n250 AUTH PLAIN")
        zovml.send("127.0.0.1", "alice@test", "bob@test", "Page", html="<p>Hi</p>",
                   alt_text="Hi", port=s.port, user="bob", password="pw", timeout_ms=5000)
        self.assertTrue(s.wait())
        self.assertIn("AUTH PLAIN " + base64.b64encode(b"bob\0bob\0pw").decode(), s.lines)
        self.assertIn(b"text/html", s.blocks[0])
        self.assertIn(b"<p>Hi</p>", s.blocks[0])

    def test_send_with_an_oauth_token(self):
        s = self.smtp(ehlo="250-test\r\n250 AUTH PLAIN XOAUTH2 OAUTHBEARER")
        with tempfile.TemporaryDirectory() as d:
            log = os.path.join(d, "x.log")
            with zovml.Client(timeout_ms=5000) as client:
                ch = client.channel(0)
                ch.string_param(zovml.LOG_FILE, log)
                ch.smtp_connect("127.0.0.1", "bob@test", port=s.port, user="bob",
                                oauth_token="tok-42", auth_mask=zovml.AUTH_XOAUTH2)
                ch.send_email("alice@test", "s", "x")
                ch.close()
            with open(log, "rb") as f:
                text = f.read()
        self.assertTrue(s.wait())
        self.assertIn("AUTH XOAUTH2 " + base64.b64encode(b"user=bob\x01auth=Bearer tok-42\x01\x01").decode(),
                      s.lines)
        self.assertNotIn(b"tok-42", text)
        self.assertIn(b"S: AUTH XOAUTH2 ****", text)
        with zovml.Client() as client:
            with self.assertRaises(zovml.ZovError):
                client.channel(0).set_oauth_token("two words")

    def test_count_with_pop3_auth_and_a_token(self):
        s = ScriptedServer("+OK ready", [("CAPA", "+OK\r\nSASL PLAIN OAUTHBEARER\r\n."),
                                         ("AUTH OAUTHBEARER", "+OK in"), ("STAT", "+OK 5 500")],
                           quit_reply="+OK bye")
        self.assertEqual(zovml.count("127.0.0.1", "alice", None, port=s.port, oauth_token="tok-7"), 5)
        self.assertTrue(s.wait())
        self.assertFalse(any(line.startswith(("USER", "PASS")) for line in s.lines))
        self.assertTrue(any(line.startswith("AUTH OAUTHBEARER ") for line in s.lines))

    def test_verify_user_driving_by_hand(self):
        s = ScriptedServer("220 hi", [("HELO", "250 ok"), ("VRFY", "250 <alice@test>")])
        with zovml.Client(auto_call=False, timeout_ms=5000) as client:
            ch = client.channel(0)
            ch.smtp_connect("127.0.0.1", "me@test", port=s.port)
            self.assertTrue(ch.verify_user("alice@test"))
            self.assertGreater(ch.statistics(zovml.STAT_STEP_COUNT), 3)
            ch.close()
            # close() ends with ZovAbort, which turns AutoCall back on; the channel must still
            # drive by hand: a connect call then only prepares (0) and connects nowhere.
            self.assertEqual(zovml.lib.ZovSmtpConnect(0, b"127.0.0.1", b"<me@test>", None), 0)
            self.assertEqual(ch.statistics(zovml.STAT_SOCKET), -1)
            ch.abort()
        self.assertTrue(s.wait())
        self.assertIn("VRFY alice@test", s.lines)
        self.assertEqual(s.lines[-1], "QUIT")

    def test_refused_recipient_raises_with_the_reply(self):
        s = self.smtp(rcpt="550 5.1.1 no such user")
        with self.assertRaises(zovml.ZovError) as e:
            zovml.send("127.0.0.1", "alice@test", "nobody@test", "x", text="x", port=s.port,
                       timeout_ms=5000)
        self.assertEqual(e.exception.code, zovml.SMTP_ERROR)
        self.assertIn("SMTP returned error. 550 5.1.1 no such user", e.exception.text)
        s.wait()
        self.assertEqual(s.blocks, [])


class RetrieveTest(unittest.TestCase):
    def pop3(self, extra=()):
        return ScriptedServer("+OK ready", [("USER", "+OK"), ("PASS", "+OK logged in"),
                                            *extra], quit_reply="+OK bye")

    def test_retrieve_newest_with_attachment_driving_by_hand(self):
        for auto_call in (True, False):
            with self.subTest(auto_call=auto_call), tempfile.TemporaryDirectory() as d:
                s = self.pop3([("STAT", "+OK 2 900"),
                               ("RETR 2", b"+OK\r\n" + MIME + b".\r\n")])
                with zovml.Client(auto_call=auto_call, timeout_ms=5000) as client:
                    ch = client.channel(0)
                    ch.pop3_connect("127.0.0.1", "alice", "secret", port=s.port)
                    n = ch.count()
                    self.assertEqual(n, 2)
                    got = ch.get_file(n, d, "m.txt", os.path.join(d))
                    ch.close()
                self.assertTrue(s.wait())
                self.assertIn("PASS secret", s.lines)
                self.assertEqual([a.name for a in got.attachments], ["a.pdf"])
                a = got.attachments[0]
                self.assertEqual((a.size, a.content_type), (len(PDF), "application/pdf"))
                with open(a.path, "rb") as f:
                    self.assertEqual(f.read(), PDF)
                with open(got.path, "rb") as f:
                    stored = f.read()
                self.assertIn("Subject: Grüße\r\n".encode(), stored)  # the encoded word decoded, as UTF-8
                self.assertIn("See the attachment.", got.text())

    def test_top_uid_and_raw_command(self):
        s = self.pop3([("TOP 1 0", "+OK\r\nSubject: hi\r\n\r\n.\r\n"),
                       ("UIDL 1", "+OK 1 uid-one"), ("NOOP", "+OK fine")])
        with zovml.Client(timeout_ms=5000) as client:
            ch = client.channel(0)
            ch.pop3_connect("127.0.0.1", "alice", "pw", port=s.port)
            self.assertEqual(ch.top(1, 0), b"+OK\r\nSubject: hi\r\n\r\n")
            self.assertEqual(ch.uid(1), "uid-one")
            self.assertEqual(ch.command("NOOP").strip(), "+OK fine")
            self.assertEqual(ch.statistics(zovml.STAT_REPLY_CODE), 100)
            ch.close()
        self.assertTrue(s.wait())

    def test_retrieve_of_a_missing_message_fails_at_once(self):
        s = self.pop3([("LIST 7", "-ERR There's no message 7.")])
        with tempfile.TemporaryDirectory() as d:
            with self.assertRaises(zovml.ZovError) as e:
                zovml.retrieve("127.0.0.1", "alice", "x", d, message=7, port=s.port,
                               timeout_ms=20000)
            self.assertEqual(e.exception.code, -64)
            self.assertIn("no message 7", e.exception.text)
        self.assertTrue(s.wait())
        self.assertFalse(any(line.startswith("RETR") for line in s.lines))

    def test_list_messages_and_bad_password(self):
        s = self.pop3([("STAT", "+OK 2 300"), ("UIDL", "+OK\r\n1 u-1\r\n2 u-2\r\n.\r\n"),
                       ("LIST 1", "+OK 1 100"), ("LIST 2", "+OK 2 200")])
        self.assertEqual(zovml.list_messages("127.0.0.1", "alice", "x", port=s.port),
                         [(1, 100, "u-1"), (2, 200, "u-2")])
        self.assertTrue(s.wait())
        bad = ScriptedServer("+OK ready", [("USER", "+OK"), ("PASS", "-ERR [AUTH] nope")])
        with self.assertRaises(zovml.ZovError) as e:
            zovml.count("127.0.0.1", "alice", "wrong", port=bad.port)
        self.assertEqual(e.exception.code, zovml.POP3_ERROR)
        self.assertIn("-ERR [AUTH] nope", e.exception.text)

    def test_received_names_come_back_as_utf8(self):
        with tempfile.TemporaryDirectory() as d:
            src = os.path.join(d, "saved.eml")
            with open(src, "wb") as f:
                f.write(b"Subject: =?koi8-r?B?8NLJ18XU?=\nMIME-Version: 1.0\n"
                        b"Content-Type: multipart/mixed; boundary=b\n\n--b\n"
                        b"Content-Type: application/octet-stream;\n name=\"=?windows-1251?B?0e/o8e7q?=.txt\"\n"
                        b"Content-Transfer-Encoding: base64\n\nAAEC\n--b--\n")
            got = zovml.decode_file(src, d)
            self.assertEqual([(a.name, a.size) for a in got.attachments], [("Список.txt", 3)])
            self.assertTrue(got.text().startswith("Subject: Привет\r\n"))

    def test_decode_file_in_source_mode(self):
        with tempfile.TemporaryDirectory() as d:
            src = os.path.join(d, "saved.eml")
            with open(src, "wb") as f:
                f.write(MIME)
            got = zovml.decode_file(src, d)
            self.assertEqual(got.path, os.path.join(d, "message.txt"))
            self.assertEqual([(a.name, a.size) for a in got.attachments], [("a.pdf", len(PDF))])
            with self.assertRaises(zovml.ZovError) as e:
                zovml.decode_file(os.path.join(d, "missing.eml"), d)
            self.assertEqual(e.exception.code, zovml.NO_SUCH_FILE)
            self.assertIn("missing.eml", e.exception.text)


if __name__ == "__main__":
    unittest.main()
