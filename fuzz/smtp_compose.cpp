// fuzz/smtp_compose.cpp -- composition and submission of an outgoing message from texts a
// host may take from its users: recipients, subject, reply-to, message text, an attachment's
// shown name and contents, against a responding server (fuzz_support.h, SetResponder).
//
// Input: byte 0 holds options (EHLO, body type, raw text, forward mode, line length); the
// rest is split at NUL bytes into To, CC, subject, reply-to, message text, attachment shown
// name, attachment contents, an alternative text (when there is one, the message goes out
// through ZovSendHTML with the message text as its HTML) and extra header lines (string
// parameter 51; with them the header may hold lines of the host's choosing). Checks, the library's promises on injection:
// - every command line the client sends is one of its own commands, with no CR or LF inside
//   it (an address with a line break is refused, never sent);
// - the DATA phase holds no bare CR and no bare LF, and its first end line is its last:
//   no message text can end the message early (dot-stuffing) or smuggle an end line that a
//   lenient server would take;
// - at most one message is sent, and its header holds only the header lines the library
//   writes (no "Bcc:" or other header made from a line break in a header value).
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {
std::string gRoot;


std::vector<std::string> Fields(const std::uint8_t* data, std::size_t size, std::size_t count) {
  std::vector<std::string> out(count);
  std::size_t field = 0;
  for (std::size_t i = 0; i < size && field < count; ++i) {
    if (data[i] == 0 && field + 1 < count) {
      ++field;
      continue;
    }
    out[field] += static_cast<char>(data[i]);
  }
  return out;
}

bool StartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

bool KnownCommand(const std::string& line) {
  static const char* kCommands[] = {"EHLO ", "HELO ", "MAIL FROM:", "RCPT TO:", "DATA", "RSET",
                                    "QUIT", "AUTH ", "NOOP", "VRFY "};
  for (const char* c : kCommands) {
    if (StartsWith(line, c)) return true;
  }
  return false;
}

bool KnownHeader(const std::string& line) {
  static const char* kHeaders[] = {"X-Mailer: ", "X-Mail-Agent: ", "X-OEM: ", "Date: ", "To: ",
                                   "From: ", "Reply-To: ", "Subject: ", "CC: ", "MIME-Version: ",
                                   "Content-Type: ", "Content-Transfer-Encoding: ",
                                   "Content-Disposition: ", "Content-ID: "};
  if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) return true;  // continuation
  for (const char* h : kHeaders) {
    if (StartsWith(line, h)) return true;
  }
  return false;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gRoot = zovfuzz::PrivateRoot("compose");
  zovfuzz::gAllowedRoot = gRoot;
  zovfuzz::AttachQuietly(1);
  ZovIntegerParam(0, ZOV_AUTO_CALL, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t options = data[0];
  std::vector<std::string> f = Fields(data + 1, size - 1, 9);
  std::string& to = f[0];
  std::string& cc = f[1];
  std::string& subject = f[2];
  std::string& replyTo = f[3];
  std::string& message = f[4];
  std::string& shown = f[5];
  const std::string& contents = f[6];
  std::string& alt = f[7];
  if (!alt.empty() && alt[0] == '@') alt[0] = '#';
  const std::string& headerLines = f[8];
  // Texts that name files or lists of files are the host's own choice, not user text.
  if (!message.empty() && message[0] == '@') message[0] = '#';
  for (char& c : shown) {
    if (c == ';' || c == '|' || c == ',') c = '_';
  }
  const std::string attachment = gRoot + "/part.bin";
  {
    std::ofstream out(attachment, std::ios::binary);
    out << contents;
  }
  const std::string attachList = shown.empty() ? attachment : attachment + "|" + shown;

  zovfuzz::SetInput(nullptr, 0);
  zovfuzz::SetResponder();
  ZovIntegerParam(0, ZOV_USE_EHLO, options & 1);
  ZovIntegerParam(0, ZOV_BODY_TYPE, (options >> 1) & 3);
  ZovIntegerParam(0, ZOV_RAW_TEXT, (options >> 3) & 1);
  // Line lengths, the default first (integer parameter 17 takes any value up to 16380).
  static constexpr std::int32_t kLineLengths[8] = {1000, 0, 1, 2, 4, 26, 77, 16380};
  ZovIntegerParam(0, ZOV_LINE_LENGTH, kLineLengths[(options >> 5) & 7]);
  // An empty text is refused (-47) and leaves the lines of the last run: clear them first.
  ZovStringParam(0, ZOV_HEADER_LINES, "X-Fuzz: 1");
  if (!headerLines.empty()) ZovStringParam(0, ZOV_HEADER_LINES, headerLines.c_str());
  std::int32_t rc = ZovSmtpConnect(0, "127.0.0.1", "Host <host@example.org>",
                                   replyTo.empty() ? nullptr : replyTo.c_str());
  if (rc == 0) {
    if (!alt.empty()) {
      rc = ZovSendHTML(0, to.c_str(), cc.c_str(), nullptr, subject.c_str(), message.c_str(), nullptr,
                       alt.c_str(), attachList.c_str());
    } else if ((options & 0x10) != 0) {
      rc = ZovForwardEmail(0, to.c_str(), cc.c_str(), nullptr, subject.c_str(), message.c_str(),
                           attachList.c_str());
    } else {
      rc = ZovSendEmail(0, to.c_str(), cc.c_str(), nullptr, subject.c_str(), message.c_str(),
                        attachList.c_str());
    }
  }
  ZovClose(0);
  ZovAbort(0);

  const zovfuzz::Responder& r = zovfuzz::gResp;
  if (std::getenv("ZOV_FUZZ_SHOW_SENT") != nullptr) {  // to look at a single input
    std::fprintf(stderr, "result %d\n", static_cast<int>(rc));
    for (const std::string& line : r.commands) std::fprintf(stderr, "C: %s\n", line.c_str());
    for (const std::string& block : r.blocks) std::fprintf(stderr, "D: %s\n", block.c_str());
  }
  for (const std::string& line : r.commands) {
    zovfuzz::Check(KnownCommand(line), "a command line the client does not send:", line);
    zovfuzz::Check(line.find_first_of("\r\n") == std::string::npos, "CR or LF inside a command:", line);
  }
  zovfuzz::Check(r.blocks.size() <= 1, "more than one message sent");
  zovfuzz::Check(!r.inData || r.data.find("\r\n.\r\n") == std::string::npos, "data after the end line");
  for (const std::string& block : r.blocks) {
    for (std::size_t i = 0; i < block.size(); ++i) {
      if (block[i] == '\n') zovfuzz::Check(i > 0 && block[i - 1] == '\r', "bare LF in the DATA phase");
      if (block[i] == '\r') zovfuzz::Check(i + 1 < block.size() && block[i + 1] == '\n', "bare CR in the DATA phase");
    }
    const std::size_t headerEnd = block.find("\r\n\r\n");
    const std::string header = block.substr(0, headerEnd == std::string::npos ? block.size() : headerEnd + 2);
    std::size_t at = 0;
    while (at < header.size()) {
      const std::size_t eol = header.find("\r\n", at);
      const std::string line = header.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
      if (headerLines.empty()) {
        zovfuzz::Check(KnownHeader(line) || line == "X-Fuzz: 1", "a header line the library does not write:", line);
      }
      if (eol == std::string::npos) break;
      at = eol + 2;
    }
  }
  (void)rc;
  zovfuzz::CleanCreated();
  return 0;
}
