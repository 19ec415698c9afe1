// tests/unit/faults/sessions.h -- the sessions the fault tests run again and again: a full
// SMTP send (AUTH LOGIN, an HTML message with an inline image and two attachments), a POP3
// retrieval with decoding over the network, and the same retrieval in source mode. Each run
// attaches, runs, ends the session, checks that nothing of the run stays open, releases and
// checks that no memory block stays allocated.
#pragma once

#include <memory>

#include "fault_env.h"
#include "frame/params.h"
#include "scripted_server.h"

namespace faults {

using zov::test::ScriptedServer;

constexpr int kCh = 0;
constexpr long long kCallLimitMs = 2500;  // no export may take longer (deadlines are 300 ms)

// What one run produced.
struct Outcome {
  int results[3] = {0, 0, 0};   // connect (or source), transfer, end (close or abort)
  bool ended = false;           // the transfer failed and the session was aborted
  long long slowestMs = 0;      // longest single export call
  std::vector<std::string> openAfterEnd;  // run files still open after ZovClose/ZovAbort
  int socketAfterEnd = -1;                // the channel's vSocket after ZovClose/ZovAbort
  int fdsBefore = 0, fdsAfter = 0;        // around the whole run, server included
  int blocksAfterRelease = -1;            // ZovStatistics(0, 1001) after ZovRelease
  long liveBlocks = 0;                    // platform blocks still held after ZovRelease
  std::string data;                       // SMTP: the DATA block; POP3: the e-mail file
  std::string attachment;                 // POP3: the decoded attachment
  std::string raw;                        // POP3 over the network: the raw copy
  std::vector<std::string> serverLines;   // SMTP: what the server read
  bool Failed() const { return results[0] < 0 || results[1] < 0; }
  int FirstFailure() const { return results[0] < 0 ? results[0] : results[1]; }
};

// Host-driven runs (integer parameter 9 = 0): an export that answers 0 has only set the
// exchange up, and ZovDriver runs it; the driving counts as part of the call.
inline bool& HostDriven() {
  static bool host = false;
  return host;
}
inline int Drive(int first) {
  if (!HostDriven() || first != 0) return first;
  const auto start = std::chrono::steady_clock::now();
  int r = 1;
  while (r > 0 && MsSince(start) < 10000) r = ZovDriver(0);
  return r;
}

template <typename F>
int Timed(Outcome& o, F&& call) {
  const auto t = std::chrono::steady_clock::now();
  const int r = call();
  o.slowestMs = std::max(o.slowestMs, MsSince(t));
  return r;
}

// The attach every run starts with: the poll interval reaches the socket layer at attach.
inline bool AttachSmall(int channels = 2) {
  zov::SetTiming(zov::kPollInterval, 5);
  if (ZovAttach(channels) != ZOV_ATTACH_OK) return false;
  SmallTimings();
  return true;
}

inline void RestoreTimings() {
  zov::SetTiming(zov::kStepDelay, 25);
  zov::SetTiming(zov::kDataPause, 0);
  zov::SetTiming(zov::kReplyTimeout, 60000);
  zov::SetTiming(zov::kDataTimeout, 60000);
  zov::SetTiming(zov::kReadWait, 60000);
  zov::SetTiming(zov::kConnectTimeout, 60000);
  zov::SetTiming(zov::kPollInterval, 100);
}

// Ends the session (QUIT after success, abort after a failure), then releases and looks at
// what is left.
inline void EndRun(Outcome& o, const fs::path& dir, ScriptedServer* server) {
  o.ended = o.Failed();
  o.results[2] = Timed(o, [&] { return o.ended ? ZovAbort(kCh) : Drive(ZovClose(kCh)); });
  o.openAfterEnd = OpenUnder(dir);
  o.socketAfterEnd = ZovStatistics(kCh, ZOV_STAT_SOCKET);
  NoTarget();
  ZovRelease();
  if (server != nullptr) server->Stop();
  o.blocksAfterRelease = ZovStatistics(0, ZOV_STAT_BLOCK_COUNT);
  o.liveBlocks = S().liveBlocks.load();
  o.fdsAfter = CountFds();
}

// ---- SMTP ----

inline void SmtpRules(ScriptedServer& s) {
  s.SetTimeout(3000);
  s.Greet("220 test ready")
      .On("HELO", "250 hello")
      .On("EHLO", "250-test\r\n250 AUTH LOGIN\r\n")
      .OnDialog("AUTH LOGIN", {"334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "235 ok"})
      .On("MAIL", "250 sender ok")
      .On("RCPT", "250 rcpt ok")
      .On("DATA", "354 go ahead")
      .OnDataEnd("250 queued");
}

struct SmtpFiles {
  std::string image, first, second;
};

inline SmtpFiles MakeSmtpFiles(const fs::path& dir) {
  std::string bin;
  for (int i = 0; i < 150; ++i) bin += static_cast<char>(i * 7);
  WriteFile(dir / "pic.gif", "GIF89a" + bin.substr(0, 60));
  WriteFile(dir / "a.bin", bin);
  WriteFile(dir / "b.pdf", "%PDF-1.4\r\n" + bin.substr(0, 90));
  return {(dir / "pic.gif").string(), (dir / "a.bin").string(), (dir / "b.pdf").string()};
}

// The boundary tag changes with every attach: the DATA block is compared with it masked.
inline std::string MaskTag(std::string block) {
  char tag[64] = {};
  zov::GetBoundaryTag(tag, sizeof tag);
  const std::string t = tag;
  if (t.empty()) return block;
  for (std::size_t at; (at = block.find(t)) != std::string::npos;) block.replace(at, t.size(), "{B}");
  return block;
}

inline Outcome RunSmtp(const fs::path& dir, const SmtpFiles& f, int call, long n, Fault fault) {
  Outcome o;
  o.fdsBefore = CountFds();
  auto server = std::make_unique<ScriptedServer>();
  SmtpRules(*server);
  server->Start();
  if (!AttachSmall()) {
    o.results[0] = -9999;
    return o;
  }
  ZovIntegerParam(kCh, ZOV_SMTP_PORT, server->port());
  ZovIntegerParam(kCh, ZOV_USE_EHLO, 1);
  ZovIntegerParam(kCh, ZOV_AUTH_MASK, 255);
  ZovStringParam(kCh, ZOV_USER_NAME, "alice");
  ZovStringParam(kCh, ZOV_AUTH_PASSWORD, "secret1");
  ZovStringParam(kCh, ZOV_TIME_ZONE, "+0200");
  ResetCounts();
  Target(call, n, fault);
  if (HostDriven()) ZovIntegerParam(kCh, ZOV_AUTO_CALL, 0);
  o.results[0] = Timed(o, [&] { return Drive(ZovSmtpConnect(kCh, "127.0.0.1", "Me <me@example.org>", nullptr)); });
  if (o.results[0] == 0) {
    o.results[1] = Timed(o, [&] {
      return Drive(ZovSendHTML(kCh, "<to@example.org>", "<cc@example.org>", nullptr, "report",
                               "<p>see <img src=\"cid:message-root.1\"></p>", f.image.c_str(), "see the picture",
                               (f.first + ";" + f.second).c_str()));
    });
  }
  const auto blocks = server->DataBlocks();
  if (!blocks.empty()) o.data = MaskTag(blocks.front());
  ZovStringParam(kCh, ZOV_TIME_ZONE, "");  // library-wide: back to the computed zone
  EndRun(o, dir, server.get());
  o.serverLines = server->Lines();
  return o;
}

// ---- POP3 ----

inline std::string AttachmentBytes() {
  std::string bin;
  for (int i = 0; i < 120; ++i) bin += static_cast<char>(255 - i * 3);
  return bin;
}

inline std::string B64(const std::string& in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned w = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8 |
                       static_cast<unsigned char>(in[i + 2]);
    out += a[w >> 18 & 63];
    out += a[w >> 12 & 63];
    out += a[w >> 6 & 63];
    out += a[w & 63];
  }
  if (in.size() - i == 1) {
    const unsigned w = static_cast<unsigned char>(in[i]) << 16;
    out += a[w >> 18 & 63];
    out += a[w >> 12 & 63];
    out += "==";
  } else if (in.size() - i == 2) {
    const unsigned w = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8;
    out += a[w >> 18 & 63];
    out += a[w >> 12 & 63];
    out += a[w >> 6 & 63];
    out += '=';
  }
  return out;
}

// A multipart message with a text part and a Base64 attachment (lines of 76 characters).
inline std::string MultipartMessage() {
  std::string b64 = B64(AttachmentBytes());
  std::string lines;
  for (std::size_t i = 0; i < b64.size(); i += 76) lines += b64.substr(i, 76) + "\r\n";
  return "From: Sender <s@example.org>\r\n"
         "To: <r@example.org>\r\n"
         "Subject: parts\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"XYZ\"\r\n"
         "\r\n"
         "--XYZ\r\n"
         "Content-Type: text/plain\r\n"
         "\r\n"
         "hello there\r\n"
         ".a dotted line\r\n"
         "--XYZ\r\n"
         "Content-Type: application/octet-stream; name=\"a.bin\"\r\n"
         "Content-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=\"a.bin\"\r\n"
         "\r\n" +
         lines +
         "--XYZ--\r\n";
}

inline void Pop3Rules(ScriptedServer& s) {
  s.SetTimeout(3000);
  s.Greet("+OK POP3 ready")
      .On("USER", "+OK")
      .On("PASS", "+OK logged in")
      .On("RETR", "+OK 1 octets\r\n" + Stuffed(MultipartMessage()))
      .On("QUIT", "+OK bye");
}

// Runs one retrieval: over the network (source.empty()) or from the file `source`.
inline Outcome RunPop3(const fs::path& dir, const std::string& source, int call, long n, Fault fault) {
  Outcome o;
  std::error_code ec;
  fs::remove_all(dir / "mail", ec);
  fs::remove_all(dir / "att", ec);
  fs::create_directories(dir / "mail");
  fs::create_directories(dir / "att");
  o.fdsBefore = CountFds();
  std::unique_ptr<ScriptedServer> server;
  if (source.empty()) {
    server = std::make_unique<ScriptedServer>();
    Pop3Rules(*server);
    server->Start();
  }
  if (!AttachSmall()) {
    o.results[0] = -9999;
    return o;
  }
  if (server) {
    ZovIntegerParam(kCh, ZOV_POP3_PORT, server->port());
    ZovIntegerParam(kCh, ZOV_RAW_LETTER, 'R');  // a raw copy too: one more file to keep and close
  }
  ResetCounts();
  Target(call, n, fault);
  if (HostDriven()) ZovIntegerParam(kCh, ZOV_AUTO_CALL, 0);
  o.results[0] = Timed(o, [&] {
    return server ? Drive(ZovPop3Connect(kCh, "127.0.0.1", "alice", "secret1")) : ZovPop3Source(kCh, source.c_str());
  });
  // ZovPop3Source answers a positive value when the file is open.
  if (o.results[0] > 0) o.results[0] = 0;
  if (o.results[0] == 0) {
    const std::string mail = (dir / "mail").string(), att = (dir / "att").string();
    o.results[1] = Timed(o, [&] { return Drive(ZovGetEmailFile(kCh, 1, "m.txt", mail.c_str(), att.c_str())); });
  }
  if (server) ZovIntegerParam(kCh, ZOV_RAW_LETTER, 0);
  EndRun(o, dir, server.get());
  o.data = ReadFile(dir / "mail" / "m.txt");
  o.attachment = ReadFile(dir / "att" / "a.bin");
  o.raw = ReadFile(dir / "mail" / "Rm.txt");
  return o;
}

}  // namespace faults
