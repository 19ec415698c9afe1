"""ZovML for Python: the library's 36 C functions through ctypes, plus Pythonic wrappers.

The package loads the shared library (libzovml.so.1; ZOVML.DLL or ZOVML64.DLL on Windows)
found through $ZOVML_LIBRARY, beside this file (where `pip install` puts the copy it builds
from the source tree), or on the system's library path.

Two levels:

* ``zovml.lib`` (or ``zovml.load(path)``) is the ctypes library with a prototype for every
  export: ``lib.ZovAttach(1)``, ``lib.ZovErrorText(0, -73, buf, 256)`` ... exactly as in C.
* The wrappers raise ``ZovError`` (code and ZovErrorText's text) on a negative result::

      import zovml
      zovml.send("127.0.0.1", "Me <me@localhost>", ["alice@localhost"], "Hi",
                 text="Hello", attachments=["report.pdf"], port=2525)
      msg = zovml.retrieve("127.0.0.1", "alice", password, "/tmp/mail", port=2110)
      for a in msg.attachments:
          print(a.name, a.size, a.path)

  ``Client`` (a context manager that attaches and releases the library) and its ``Channel``
  objects give the session calls one by one.

Texts are passed to the library as 8-bit text: ``str`` arguments are encoded as UTF-8,
``bytes`` go as they are. Results of text queries come back as ``str`` (UTF-8, undecodable
bytes escaped) unless the method says bytes. Since ``str`` is UTF-8, every channel has the
library's two UTF-8 switches on (``Client(utf8=False)`` leaves them off): a subject, display
name or file name outside ASCII goes out as RFC 2047 encoded words and RFC 2231 names
(``ZOV_UTF8_MAIL``, 3020), and received headers and names in any character set come back as
UTF-8 (``ZOV_UTF8_DECODE``, 3021).
"""

import ctypes
import ctypes.util
import os
import struct
import sys
from dataclasses import dataclass, field
from typing import Any, Dict, Iterable, List, Optional, Sequence, Tuple, Union

__version__ = "1.0.0"  # the library's version (project() in the top CMakeLists.txt)

__all__ = [
    "ZovError", "load", "lib", "Client", "Channel", "Attachment", "Retrieved",
    "send", "retrieve", "decode_file", "count", "list_messages",
    "encode_base64", "decode_base64", "quote", "decode_uu", "extract_text", "extract_line",
    "encode_utf8", "decode_utf8", "verify_format", "error_text",
]

Text = Union[str, bytes, None]
# One address or file name, or several (joined with the separator the library expects).
Texts = Union[None, str, bytes, Iterable[Text]]

# ---- Codes (the ZOV_ names of include/zovml.h) --------------------------------------------
ATTACH_OK = 999
TOO_EARLY = 9999

SOCK_CLOSED = -1
SOCK_TIMEOUT = -8
CONNECT_ERROR = -36
SMTP_ERROR = -49
POP3_ERROR = -63
NOT_ATTACHED = -71
ALREADY_ATTACHED = -72
CHANNEL_RANGE = -73
NO_SUCH_FILE = -75
NO_SUCH_PATH = -77
NO_USABLE_MECHANISM = -127
SERVER_NOT_PROVEN = -128
NO_SMTPUTF8 = -129
BAD_UTF8 = -130

# ZovIntegerParam codes
UTF8_MAIL, UTF8_DECODE = 3020, 3021
STEP_DELAY, REPLY_TIMEOUT, CONNECT_TIMEOUT = 1, 2, 3
BODY_TYPE, AUTO_CALL, NUMBER_NAMES, POLL_INTERVAL, SAVE_UNNAMED = 8, 9, 10, 13, 14
SMTP_PORT, POP3_PORT, LINE_LENGTH, BLOCKING_CONNECT, RAW_TEXT = 15, 16, 17, 18, 19
NO_ATTACH_NOTE, NO_TO_HEADER, RECIPIENT_SEPARATOR = 21, 22, 23
ATTACH_SEPARATOR, NAME_SEPARATOR, DETECT_IMAGES, DECODE_MODE = 25, 26, 27, 28
USE_EHLO, USE_APOP, ATT_NUMBER, TOLERATE_REFUSAL, MARK_TEXT_PARTS = 29, 30, 31, 32, 33
FILE_MARKER, HTML_CHARSET, OMIT_HEADERS, KEEP_RFC822 = 34, 35, 36, 37
TEXT_ATTACHMENTS, AUTH_MASK, X_MAILER, COMMA_SEPARATORS = 60, 62, 64, 67
MULTIPART_KIND, RAW_LETTER, X_OEM, NO_MAILER_LINES = 68, 70, 1001, 1003
POP3_SASL = 3010

# AUTH_MASK bits
AUTH_CRAM_MD5, AUTH_LOGIN, AUTH_PLAIN = 1, 2, 4
AUTH_SCRAM_SHA_256, AUTH_XOAUTH2, AUTH_OAUTHBEARER = 8, 16, 32

# ZovStringParam codes
LOG_FILE, SAVE_TEXT_BLOCK, REPLY_TO, HEADER_LINES, LOG_TEXT = 20, 41, 50, 51, 52
FROM_ADDRESS, CONTENT_TYPE, TRANSFER_ENCODING, ADD_HEADER_LINE = 53, 54, 55, 56
AUTH_PASSWORD, USER_NAME, MARKER_TEXT, TIME_ZONE, TIME_ZONE_ALT = 57, 58, 63, 65, 69
CHECK_DIRECTORY = 2001
OAUTH_TOKEN = 3010

# ZovDebug types
DEBUG_DATE_LINE, DEBUG_NAME_TEXT, DEBUG_LAST_REPLY = -12, 21, 23
DEBUG_REMOTE_ADDRESS, DEBUG_LOCAL_ADDRESS, DEBUG_ATTACH_NAMES = 25, 28, 29
DEBUG_LAST_RECIPIENT, DEBUG_AUTH_MECHANISMS, DEBUG_CONTENT_TYPES = 30, 31, 32
DEBUG_CONTENT_IDS, DEBUG_TEXT_BLOCK = 33, 40

# ZovStatistics types
STAT_STEP_COUNT, STAT_REPLY_CODE, STAT_SOCK_CODE = 2, 3, 4
STAT_BYTES_RECEIVED, STAT_BYTES_DECODED, STAT_BYTES_IN = 10, 11, 12
STAT_BYTES_WRITTEN, STAT_BYTES_ENCODED, STAT_BYTES_OUT = 13, 14, 15
STAT_VERSION, STAT_MESSAGE_COUNT, STAT_MESSAGE_SIZE, STAT_BUFFER_USED = 16, 17, 18, 19
STAT_CONNECTION, STAT_ATTACHMENTS_SAVED, STAT_VERIFY_RESULT = 20, 22, 24
STAT_BUILD, STAT_SOCKET, STAT_ACCEPTED_COUNT = 26, 27, 30
STAT_SHOW_PARAM_SETS, STAT_BLOCK_COUNT = 1000, 1001

# ---- The C functions ------------------------------------------------------------------------
_i32 = ctypes.c_int32
_str = ctypes.c_char_p    # const char *
_buf = ctypes.c_char_p    # char * (a writable buffer from ctypes.create_string_buffer)

# name -> argument types; every function returns int32_t.
PROTOTYPES = {
    "ZovAttach": [_i32],
    "ZovRelease": [],
    "ZovErrorText": [_i32, _i32, _buf, _i32],
    "ZovIntegerParam": [_i32, _i32, _i32],
    "ZovStringParam": [_i32, _i32, _str],
    "ZovDebug": [_i32, _i32, _buf, _i32],
    "ZovStatistics": [_i32, _i32],
    "ZovDriver": [_i32],
    "ZovClose": [_i32],
    "ZovAbort": [_i32],
    "ZovCommand": [_i32, _str],
    "ZovSmtpConnect": [_i32, _str, _str, _str],
    "ZovVerifyUser": [_i32, _str],
    "ZovSendEmail": [_i32, _str, _str, _str, _str, _str, _str],
    "ZovSendHTML": [_i32, _str, _str, _str, _str, _str, _str, _str, _str],
    "ZovForwardEmail": [_i32, _str, _str, _str, _str, _str, _str],
    "ZovAttachmentParams": [_str, _str, _str, _str],
    "ZovVerifyFormat": [_str],
    "ZovPop3Connect": [_i32, _str, _str, _str],
    "ZovPop3Source": [_i32, _str],
    "ZovGetEmailCount": [_i32],
    "ZovGetEmailSize": [_i32, _i32],
    "ZovGetEmailLines": [_i32, _i32, _i32, _buf, _i32],
    "ZovGetEmailUID": [_i32, _i32, _buf, _i32],
    "ZovDeleteEmail": [_i32, _i32],
    "ZovGetEmailFile": [_i32, _i32, _str, _str, _str],
    "ZovEncodeBuffer": [_buf, _buf, _i32],
    "ZovDecodeBuffer": [_buf, _buf, _i32],
    "ZovQuoteBuffer": [_str, _buf, _i32],
    "ZovDecodeUU": [_str, _buf],
    "ZovExtractText": [_str, _str, _buf, _i32],
    "ZovExtractLine": [_str, _i32, _buf, _i32],
    "ZovEncodeUTF8": [_i32, _buf],
    "ZovDecodeUTF8": [_buf, _buf],
    "ZovShortToByte": [_buf],
    "ZovByteToShort": [_buf],
}


def _library_names() -> List[str]:
    if sys.platform == "win32":
        return ["ZOVML64.DLL" if struct.calcsize("P") == 8 else "ZOVML.DLL"]
    return ["libzovml.so.1", "libzovml.so"]


def _candidates() -> List[str]:
    """Where the library is looked for, in order: $ZOVML_LIBRARY; the copy the package was
    installed with (built from the source tree by `pip install`); the system's library path
    (the libzovml1 package, or an installed prefix known to the loader); and, when this file
    sits in a source checkout, that checkout's build/ folder."""
    here = os.path.dirname(os.path.abspath(__file__))
    names = _library_names()
    found = []
    env = os.environ.get("ZOVML_LIBRARY")
    if env:
        found.append(env)
    found += [os.path.join(here, n) for n in names]
    found += names  # the loader's own search path
    system = ctypes.util.find_library("zovml")
    if system:
        found.append(system)
    checkout = os.path.normpath(os.path.join(here, "..", "..", ".."))
    if os.path.isfile(os.path.join(checkout, "include", "zovml.h")):
        found += [os.path.join(checkout, "build", n) for n in names]
    return found


def load(path: Optional[str] = None) -> ctypes.CDLL:
    """Loads the library (from `path`, else the usual places) and sets every prototype."""
    errors = []
    for candidate in [path] if path else _candidates():
        try:
            if sys.platform == "win32":
                handle = ctypes.WinDLL(candidate)  # __stdcall exports
            else:
                handle = ctypes.CDLL(candidate)
            break
        except OSError as e:
            errors.append(f"{candidate}: {e}")
    else:
        raise OSError("cannot load the ZovML library; set ZOVML_LIBRARY to its path\n  "
                      + "\n  ".join(errors))
    for name, args in PROTOTYPES.items():
        fn = getattr(handle, name)
        fn.argtypes = args
        fn.restype = _i32
    return handle


class _Lazy:
    """The module-level `lib`: loaded at first use, so importing never fails."""
    _handle = None

    def __getattr__(self, name: str) -> Any:
        if _Lazy._handle is None:
            _Lazy._handle = load()
        return getattr(_Lazy._handle, name)


lib = _Lazy()


def _b(text: Text) -> Optional[bytes]:
    if text is None:
        return None
    if isinstance(text, bytes):
        return text
    return str(text).encode("utf-8", "surrogateescape")


def _bytes(text: Text) -> bytes:
    """A text the function needs: None counts as empty."""
    return _b(text) or b""


def _s(data: bytes) -> str:
    return data.decode("utf-8", "surrogateescape")


def _list(entries: Union[None, str, bytes, Iterable[Text]], sep: bytes = b";") -> Optional[bytes]:
    """A list argument: one text, or a sequence joined with the separator; empty -> None."""
    if entries is None:
        return None
    if isinstance(entries, (str, bytes)):
        return _b(entries) or None
    joined = sep.join(_bytes(e) for e in entries if e)
    return joined or None


def _angle(address: Text) -> Optional[bytes]:
    """'a@b' -> '<a@b>'; 'Name <a@b>' stays as it is."""
    a = _b(address)
    if a is None or b"<" in a:
        return a
    return b"<" + a + b">"


# ---- Errors ---------------------------------------------------------------------------------
class ZovError(Exception):
    """A negative library result: `code` and the text ZovErrorText gives for it."""

    def __init__(self, code: int, text: str, what: str = "", sock_code: int = 0) -> None:
        self.code = code
        self.text = text
        self.what = what
        self.sock_code = sock_code
        where = f"{what}: " if what else ""
        super().__init__(f"{where}{text} ({code})")


def error_text(code: int, channel: int = 0) -> str:
    """ZovErrorText for `code` (the library must be attached; 0 is "Cannot comply")."""
    buf = ctypes.create_string_buffer(1200)
    n = lib.ZovErrorText(channel, code, buf, len(buf))
    if n < 0:
        raise ZovError(n, "Must call ZovAttach first." if n == NOT_ATTACHED else "", "ZovErrorText")
    return _s(buf.raw[:n])


# ---- Codecs and text utilities (no attach needed) -------------------------------------------
def encode_base64(data: bytes, crlf: bool = True) -> str:
    """Base64 lines of 76 characters (57 bytes each), every line ended by CR LF (or LF)."""
    data = bytes(data)
    if not data:
        return ""
    out = ctypes.create_string_buffer((len(data) // 57 + 1) * 78 + 8)
    n = lib.ZovEncodeBuffer(data, out, len(data))
    text = out.raw[:n].decode("ascii")
    return text if crlf else text.replace("\r\n", "\n")


_B64_CHARS = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=")


def decode_base64(text: Union[str, bytes]) -> bytes:
    """Decodes Base64 text; blanks and line ends between the groups are skipped."""
    raw = _bytes(text)
    clean = bytes(c for c in raw if c in _B64_CHARS)
    out = ctypes.create_string_buffer(len(clean) // 4 * 3 + 8)
    n = lib.ZovDecodeBuffer(clean, out, len(clean)) if clean else 0
    return out.raw[:n]


def quote(text: Text, size: int = 0) -> str:
    """ZovQuoteBuffer: '=' and characters outside 32..126 become =XX."""
    t = _bytes(text)
    size = size or 3 * len(t) + 8
    out = ctypes.create_string_buffer(size)
    n = lib.ZovQuoteBuffer(t, out, size)
    return _s(out.raw[:n])


def decode_uu(line: Text) -> bytes:
    """ZovDecodeUU on one uuencoded line (3 bytes per group of 4 characters)."""
    t = _bytes(line)
    out = ctypes.create_string_buffer(len(t) + 8)
    n = lib.ZovDecodeUU(t, out)
    return out.raw[:max(n, 0)]


def extract_text(text: Text, key: Text, size: int = 1024) -> str:
    """ZovExtractText: the line that starts at `key` (found case-blind), key included."""
    out = ctypes.create_string_buffer(size)
    n = lib.ZovExtractText(_b(text), _b(key), out, size)
    return _s(out.raw[:n])


def extract_line(text: Text, line: int, size: int = 1024) -> str:
    """ZovExtractLine: line number `line` (from 1) with its line end; '' when there is none."""
    out = ctypes.create_string_buffer(size)
    n = lib.ZovExtractLine(_b(text), line, out, size)
    return _s(out.raw[:n])


def encode_utf8(value: int) -> bytes:
    """ZovEncodeUTF8: the UTF-8 bytes of a character from 0 to 0xFFFF."""
    out = ctypes.create_string_buffer(4)
    n = lib.ZovEncodeUTF8(value, out)
    return out.raw[:n]


def decode_utf8(data: bytes) -> Tuple[int, int]:
    """ZovDecodeUTF8: (bytes used or a code 0/-1/-2/-3, the 16-bit value written)."""
    src = ctypes.create_string_buffer(bytes(data) + b"\0\0\0")
    out = ctypes.create_string_buffer(2)
    n = lib.ZovDecodeUTF8(src, out)
    return n, int.from_bytes(out.raw[:2], "little")


def verify_format(address: Text) -> bool:
    """ZovVerifyFormat: True when the first address passes; ZovError otherwise."""
    rc = lib.ZovVerifyFormat(_angle(address))
    if rc == 1:
        return True
    raise ZovError(rc, _FORMAT_TEXTS.get(rc, f"error {rc}"), "ZovVerifyFormat")


_FORMAT_TEXTS = {
    -32: "Bad character in email address.",
    -37: "EMPTY email address.",
    -39: "Missing '@' character in email address.",
    -41: "Missing '<' delimiter in email address.",
    -43: "Missing '>' terminating email address.",
    -47: "Unexpected NULL pointer.",
    -53: "Too many '@' symbols in email address.",
}


# ---- Sessions -------------------------------------------------------------------------------
@dataclass
class Attachment:
    name: str
    path: str
    size: int
    content_type: str = ""
    content_id: str = ""


@dataclass
class Retrieved:
    path: str                           # the stored message file
    attachments: List[Attachment] = field(default_factory=list)

    def text(self) -> str:
        with open(self.path, "rb") as f:
            return _s(f.read())


class Channel:
    """One channel of an attached library. Methods raise ZovError on a negative result."""

    def __init__(self, client: "Client", number: int) -> None:
        self.client = client
        self.number = number

    # -- plumbing
    def _check(self, rc: int, what: str) -> int:
        if rc < 0:
            sock = lib.ZovStatistics(self.number, STAT_SOCK_CODE)
            raise ZovError(rc, error_text(rc, self.number), what, sock if sock < 0 else 0)
        return rc

    def drive(self, started: int, what: str) -> int:
        """With AutoCall off, runs the exchange a call has set up by calling ZovDriver."""
        self._check(started, what)
        rc = started
        if not self.client.auto_call:
            rc = lib.ZovDriver(self.number)
            while rc > 0:
                rc = lib.ZovDriver(self.number)
            self._check(rc, what)
        return rc

    def integer_param(self, code: int, value: int) -> int:
        return int(lib.ZovIntegerParam(self.number, code, value))

    def string_param(self, code: int, text: Text) -> int:
        return self._check(lib.ZovStringParam(self.number, code, _b(text)), "ZovStringParam")

    def statistics(self, kind: int) -> int:
        return int(lib.ZovStatistics(self.number, kind))

    def debug(self, kind: int, size: int = 1100) -> str:
        # ZovDebug copies at most `size` characters and then a terminator: size + 1 bytes.
        buf = ctypes.create_string_buffer(size + 1)
        n = self._check(lib.ZovDebug(self.number, kind, buf, size), "ZovDebug")
        return _s(buf.value if kind in (DEBUG_DATE_LINE, DEBUG_LAST_REPLY) else buf.raw[:n])

    def error_text(self, code: int) -> str:
        return error_text(code, self.number)

    def close(self) -> int:
        """ZovClose: QUIT and close (with AutoCall off the connection is then aborted)."""
        rc = lib.ZovClose(self.number)
        if rc == 0 and not self.client.auto_call:
            rc = self.drive(0, "ZovClose")
            self.abort()
        return self._check(rc, "ZovClose")

    def abort(self) -> int:
        """ZovAbort: closes the connection without QUIT (it also turns AutoCall back on,
        so a client that drives by hand turns it off again)."""
        rc = int(lib.ZovAbort(self.number))
        if not self.client.auto_call:
            lib.ZovIntegerParam(self.number, AUTO_CALL, 0)
        return rc

    def command(self, text: Text) -> str:
        """ZovCommand: sends one raw command and answers the reply's last line."""
        self.drive(lib.ZovCommand(self.number, _b(text)), "ZovCommand")
        return self.debug(DEBUG_LAST_REPLY)

    # -- SMTP
    def set_oauth_token(self, token: Text) -> None:
        """The OAuth 2 access token for XOAUTH2 or OAUTHBEARER (never logged); None or ""
        clears it. A token with blanks or control characters raises ZovError."""
        self.string_param(OAUTH_TOKEN, token or "")

    def smtp_connect(self, server: Text, sender: Text, reply_to: Text = None, port: int = 0,
                     user: Text = None, password: Text = None, auth_mask: int = 0,
                     oauth_token: Text = None) -> None:
        """With `user` the session greets with EHLO and logs in: with `oauth_token` through
        OAUTHBEARER or XOAUTH2, else with the password (SCRAM-SHA-256 first)."""
        if port:
            self.integer_param(SMTP_PORT, port)
        if user is not None:
            self.integer_param(USE_EHLO, 1)
            self.string_param(USER_NAME, user)
            if oauth_token:
                self.set_oauth_token(oauth_token)
            else:
                self.string_param(AUTH_PASSWORD, password if password else " ")
            if auth_mask:
                self.integer_param(AUTH_MASK, auth_mask)
        self.drive(lib.ZovSmtpConnect(self.number, _b(server), _angle(sender), _angle(reply_to)),
                   "ZovSmtpConnect")

    def send_email(self, to: Texts, subject: Text = None, text: Text = "",
                   attachments: Texts = None, cc: Texts = None, bcc: Texts = None) -> int:
        """ZovSendEmail; answers the number of accepted recipients."""
        self.drive(lib.ZovSendEmail(self.number, _addr_list(to), _addr_list(cc), _addr_list(bcc),
                                    _b(subject), _b(text), _list(attachments)), "ZovSendEmail")
        return self.statistics(STAT_ACCEPTED_COUNT)

    def send_html(self, to: Texts, subject: Text, html: Text, images: Texts = None,
                  alt_text: Text = None, attachments: Texts = None, cc: Texts = None,
                  bcc: Texts = None) -> int:
        """ZovSendHTML; answers the number of accepted recipients."""
        self.drive(lib.ZovSendHTML(self.number, _addr_list(to), _addr_list(cc), _addr_list(bcc),
                                   _b(subject), _b(html), _list(images), _b(alt_text),
                                   _list(attachments)), "ZovSendHTML")
        return self.statistics(STAT_ACCEPTED_COUNT)

    def forward_email(self, to: Texts, subject: Text, message: Text, attachments: Texts,
                      cc: Texts = None, bcc: Texts = None) -> int:
        self.drive(lib.ZovForwardEmail(self.number, _addr_list(to), _addr_list(cc),
                                       _addr_list(bcc), _b(subject), _b(message),
                                       _list(attachments)), "ZovForwardEmail")
        return self.statistics(STAT_ACCEPTED_COUNT)

    def verify_user(self, addresses: Texts) -> bool:
        """ZovVerifyUser: True when the server answered the last VRFY with 250."""
        rc = self.drive(lib.ZovVerifyUser(self.number, _list(addresses)), "ZovVerifyUser")
        if not self.client.auto_call:
            rc = self.statistics(STAT_VERIFY_RESULT)
        return rc == 1

    # -- POP3
    def pop3_connect(self, server: Text, user: Text, password: Text, port: int = 0,
                     apop: bool = False, sasl: bool = False, auth_mask: int = 0,
                     oauth_token: Text = None) -> None:
        """Logs in with USER/PASS, APOP (`apop`), or AUTH (RFC 5034) when `sasl` is set or an
        `oauth_token` is given; `auth_mask` limits the AUTH mechanisms (AUTH_* bits)."""
        if port:
            self.integer_param(POP3_PORT, port)
        if apop:
            self.integer_param(USE_APOP, 1)
        if sasl:
            self.integer_param(POP3_SASL, 1)
        if auth_mask:
            self.integer_param(AUTH_MASK, auth_mask)
        if oauth_token:
            self.set_oauth_token(oauth_token)
        self.drive(lib.ZovPop3Connect(self.number, _b(server), _b(user), _b(password or "")),
                   "ZovPop3Connect")

    def pop3_source(self, path: Text) -> None:
        """ZovPop3Source: read messages from a local file instead of a server."""
        self._check(lib.ZovPop3Source(self.number, _b(path)), "ZovPop3Source")

    def count(self) -> int:
        rc = self.drive(lib.ZovGetEmailCount(self.number), "ZovGetEmailCount")
        return rc if self.client.auto_call else self.statistics(STAT_MESSAGE_COUNT)

    def size(self, message: int) -> int:
        rc = self.drive(lib.ZovGetEmailSize(self.number, message), "ZovGetEmailSize")
        return rc if self.client.auto_call else self.statistics(STAT_MESSAGE_SIZE)

    def uid(self, message: int) -> str:
        """The unique id of one message (from the "+OK n uid" answer)."""
        buf = ctypes.create_string_buffer(1024)
        self.drive(lib.ZovGetEmailUID(self.number, message, buf, len(buf)), "ZovGetEmailUID")
        words = _s(buf.value).split()
        if not words or words[0] != "+OK":
            raise ZovError(POP3_ERROR, error_text(POP3_ERROR, self.number) + " " + _s(buf.value),
                           "ZovGetEmailUID")
        return words[-1] if len(words) >= 3 else ""

    def uids(self) -> Dict[int, str]:
        """{message number: unique id} from one UIDL answer."""
        buf = ctypes.create_string_buffer(1 << 20)
        self.drive(lib.ZovGetEmailUID(self.number, -1, buf, len(buf)), "ZovGetEmailUID")
        result: Dict[int, str] = {}
        for line in _s(buf.value).splitlines()[1:]:
            parts = line.split()
            if len(parts) == 2 and parts[0].isdigit():
                result[int(parts[0])] = parts[1]
        return result

    def top(self, message: int, lines: int = 0, size: int = 1 << 20) -> bytes:
        """ZovGetEmailLines: the server's answer to TOP (status line first), as bytes."""
        buf = ctypes.create_string_buffer(size)
        rc = self.drive(lib.ZovGetEmailLines(self.number, message, lines, buf, size),
                        "ZovGetEmailLines")
        used = rc if self.client.auto_call else self.statistics(STAT_BUFFER_USED)
        return buf.raw[:used]

    def delete(self, message: int) -> None:
        self.drive(lib.ZovDeleteEmail(self.number, message), "ZovDeleteEmail")

    def get_file(self, message: int, directory: str, file_name: str = "message.txt",
                 attach_dir: Optional[str] = None) -> Retrieved:
        """ZovGetEmailFile: stores the message, decodes attachments into `attach_dir`."""
        attach_dir = attach_dir or directory
        self.drive(lib.ZovGetEmailFile(self.number, message, _b(file_name), _b(directory),
                                       _b(attach_dir)), "ZovGetEmailFile")
        names = [n for n in self.debug(DEBUG_ATTACH_NAMES).split(";") if n]
        types = self.debug(DEBUG_CONTENT_TYPES).split(";")
        ids = self.debug(DEBUG_CONTENT_IDS).split(";")
        found = []
        for i, name in enumerate(names):
            path = os.path.join(attach_dir, name)
            size = os.path.getsize(path) if os.path.exists(path) else -1
            found.append(Attachment(name, path, size, types[i] if i < len(types) else "",
                                    ids[i] if i < len(ids) else ""))
        return Retrieved(os.path.join(directory, file_name), found)


def _addr_list(entries: Texts) -> Optional[bytes]:
    if entries is None:
        return None
    if isinstance(entries, (str, bytes)):
        entries = [entries]
    return _list([_angle(e) for e in entries if e])


class Client:
    """Attaches the library with `channels` channels; use it with `with`.

    `auto_call=False` makes the channels drive their exchanges with ZovDriver themselves
    (the library's AutoCall off); the results are the same. `utf8=False` leaves the UTF-8
    switches of the channels off (the library's forms of before them).

    `step_delay` is the library's step delay in ms (integer parameter 1). It is 0 here: every
    step waits for what it needs, and the library's own default (25 ms, with its fixed pauses
    after the connect, the greeting, HELO and the close) is pacing for hosts that need it.
    """

    def __init__(self, channels: int = 1, auto_call: bool = True, timeout_ms: int = 0,
                 log_file: Optional[str] = None, step_delay: int = 0, utf8: bool = True) -> None:
        self.channels = channels
        self.utf8 = utf8
        self.auto_call = auto_call
        self.timeout_ms = timeout_ms
        self.step_delay = step_delay
        self.log_file = log_file
        self.attached = False

    def __enter__(self) -> "Client":
        rc = lib.ZovAttach(self.channels)
        if rc != ATTACH_OK:
            raise ZovError(rc, {ALREADY_ATTACHED: "Already attached.",
                                CHANNEL_RANGE: "Channel out of range."}.get(rc, f"error {rc}"),
                           "ZovAttach")
        self.attached = True
        lib.ZovIntegerParam(0, STEP_DELAY, self.step_delay)
        for n in range(self.channels):
            if not self.auto_call:
                lib.ZovIntegerParam(n, AUTO_CALL, 0)
            if self.log_file and n == 0:
                lib.ZovStringParam(n, LOG_FILE, _b(self.log_file))
            if self.utf8:
                lib.ZovIntegerParam(n, UTF8_MAIL, 1)
                lib.ZovIntegerParam(n, UTF8_DECODE, 1)
        if self.timeout_ms:
            lib.ZovIntegerParam(0, REPLY_TIMEOUT, self.timeout_ms)
            lib.ZovIntegerParam(0, CONNECT_TIMEOUT, self.timeout_ms)
        return self

    def __exit__(self, *exc: object) -> None:
        self.release()

    def release(self) -> None:
        if self.attached:
            lib.ZovRelease()
            self.attached = False

    def channel(self, number: int = 0) -> Channel:
        if not 0 <= number < self.channels:
            raise ZovError(CHANNEL_RANGE, "Channel out of range.", "channel")
        return Channel(self, number)


# ---- One-call wrappers ------------------------------------------------------------------------
def send(server: Text, sender: Text, to: Texts, subject: Text = None, text: Text = None,
         html: Text = None, alt_text: Text = None, images: Sequence[Text] = (),
         attachments: Sequence[Text] = (), cc: Texts = None, bcc: Texts = None,
         reply_to: Text = None, port: int = 25,
         user: Text = None, password: Text = None, timeout_ms: int = 0,
         oauth_token: Text = None) -> int:
    """Sends one message; answers the number of recipients the server accepted.

    A text body or an HTML body (with an alternative text and inline images, which the HTML
    names as cid:message-root.1, .2, ...). A body text that starts with "@" names a file to
    read instead. With `user` the session greets with EHLO and logs in, with `oauth_token`
    through OAUTHBEARER or XOAUTH2."""
    if text is not None and html is not None:
        raise ValueError("give text or html, not both")
    with Client(timeout_ms=timeout_ms) as client:
        ch = client.channel(0)
        try:
            ch.smtp_connect(server, sender, reply_to, port=port, user=user, password=password,
                            oauth_token=oauth_token)
            if html is not None:
                accepted = ch.send_html(to, subject, html, images, alt_text, attachments, cc, bcc)
            else:
                if images or alt_text is not None:
                    raise ValueError("images and alt_text belong to an HTML message")
                accepted = ch.send_email(to, subject, text or "", attachments, cc, bcc)
            ch.close()
            return accepted
        except BaseException:
            ch.abort()
            raise


def retrieve(server: Text, user: Text, password: Text, directory: str,
             message: Optional[int] = None, attach_dir: Optional[str] = None,
             file_name: Optional[str] = None, port: int = 110, apop: bool = False,
             delete: bool = False, timeout_ms: int = 0, sasl: bool = False,
             oauth_token: Text = None) -> Retrieved:
    """Retrieves one message (default: the newest) with its attachments decoded."""
    with Client(timeout_ms=timeout_ms) as client:
        ch = client.channel(0)
        try:
            ch.pop3_connect(server, user, password, port=port, apop=apop, sasl=sasl,
                            oauth_token=oauth_token)
            if message is None:
                message = ch.count()
                if message == 0:
                    raise ZovError(-64, "No such message number.", "retrieve (empty mailbox)")
            # RETR's answer is read as message text, so a message the server does not have
            # would only end at the read timeout: LIST tells at once.
            ch.size(message)
            reply = ch.debug(DEBUG_LAST_REPLY)
            if reply.startswith("-ERR"):
                raise ZovError(-64, "No such message number. " + reply.strip(), "retrieve")
            got = ch.get_file(message, directory, file_name or f"message-{message}.txt",
                              attach_dir)
            if delete:
                ch.delete(message)
            ch.close()
            return got
        except BaseException:
            ch.abort()
            raise


def decode_file(path: str, directory: str, attach_dir: Optional[str] = None,
                file_name: str = "message.txt") -> Retrieved:
    """Decodes a stored message file as a POP3 retrieval would (source mode)."""
    with Client() as client:
        ch = client.channel(0)
        ch.pop3_source(path)
        try:
            return ch.get_file(1, directory, file_name, attach_dir)
        finally:
            lib.ZovClose(0)


def count(server: Text, user: Text, password: Text, port: int = 110, apop: bool = False,
          sasl: bool = False, oauth_token: Text = None) -> int:
    with Client() as client:
        ch = client.channel(0)
        ch.pop3_connect(server, user, password, port=port, apop=apop, sasl=sasl,
                        oauth_token=oauth_token)
        n = ch.count()
        ch.close()
        return n


def list_messages(server: Text, user: Text, password: Text, port: int = 110,
                  sasl: bool = False, oauth_token: Text = None) -> List[Tuple[int, int, str]]:
    """[(number, size, uid)] of every message in the mailbox."""
    with Client() as client:
        ch = client.channel(0)
        ch.pop3_connect(server, user, password, port=port, sasl=sasl, oauth_token=oauth_token)
        n = ch.count()
        uids = ch.uids() if n else {}
        result = [(i, ch.size(i), uids.get(i, "")) for i in range(1, n + 1)]
        ch.close()
        return result
