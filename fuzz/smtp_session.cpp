// fuzz/smtp_session.cpp -- a whole SMTP session against whatever a server sends: greeting,
// EHLO/HELO reply and its AUTH list, the authentication dialogues (CRAM-MD5 challenge,
// LOGIN prompts, PLAIN), MAIL/RCPT/DATA replies and the reply to the final dot.
//
// Input: byte 0 as in fuzz_support.h; byte 1 picks EHLO or HELO (bit 0) and the AUTH mask
// (bits 1..4); the rest is everything the server sends, in order (the fake socket hands it
// out whatever the client sent). The log is on and kept in memory: beyond the sanitizers
// the target checks that the password never appears in it, neither as text nor in the
// Base64 forms AUTH LOGIN and AUTH PLAIN send it in.
#include <filesystem>
#include <vector>

#include "fuzz_support.h"

namespace {
std::string gRoot;
const std::string kUser = "fuzzuser";
const std::string kPassword = "Pw-7q!xZ-secret";
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gRoot = zovfuzz::PrivateRoot("smtp");
  zovfuzz::gAllowedRoot = gRoot;
  zovfuzz::AttachQuietly(1);
  ZovIntegerParam(0, ZOV_AUTO_CALL, 1);
  const std::string log = gRoot + "/trace.log";
  if (ZovStringParam(0, ZOV_LOG_FILE, log.c_str()) <= 0) zovfuzz::Fail("no log");
  ZovStringParam(0, ZOV_USER_NAME, kUser.c_str());
  ZovStringParam(0, ZOV_AUTH_PASSWORD, kPassword.c_str());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t options = data[1];
  static std::vector<std::uint8_t> server;
  server.assign(data, data + size);
  server.erase(server.begin() + 1);
  zovfuzz::SetInput(server.data(), server.size());
  zovfuzz::gLogBytes.clear();

  zovfuzz::WatchTls((options >> 5) & 3, (options & 0x80) != 0, "STARTTLS\r\n");
  ZovIntegerParam(0, ZOV_USE_EHLO, options & 1);
  ZovIntegerParam(0, ZOV_AUTH_MASK, (options >> 1) & 15);
  std::int32_t rc = ZovSmtpConnect(0, "127.0.0.1", "Fuzz <fuzz@example.org>", nullptr);
  const std::int32_t connected = rc;
  if (rc == 0) {
    rc = ZovSendEmail(0, "<to@example.org>", "<cc@example.org>", nullptr, "fuzz subject",
                      "first line\r\n.a dotted line\r\nlast", nullptr);
  }
  ZovClose(0);
  ZovAbort(0);
  zovfuzz::CheckTlsPromises(connected, {"AUTH ", "MAIL FROM", "RCPT TO"});

  zov::ChannelRecord* ch = nullptr;
  zov::CheckChannel(0, &ch);
  zovfuzz::CheckTerminated(ch->LastReply, sizeof ch->LastReply, "LastReply");
  zovfuzz::CheckTerminated(ch->AuthMechanisms, sizeof ch->AuthMechanisms, "AuthMechanisms");
  zovfuzz::CheckTerminated(ch->WorkText, sizeof ch->WorkText, "WorkText");
  const std::string plain = std::string(1, '\0') + kUser + std::string(1, '\0') + kPassword;
  zovfuzz::CheckNoSecretInLog(kPassword, {kPassword, zovfuzz::Base64(kPassword), zovfuzz::Base64(plain),
                               zovfuzz::Base64(kUser + std::string(1, '\0') + kUser +
                                               std::string(1, '\0') + kPassword)});
  zovfuzz::CleanCreated();
  return 0;
}
