// fuzz/pop3_session.cpp -- a whole POP3 session against whatever a server sends: greeting
// and APOP timestamp, USER/PASS or APOP login, STAT, LIST, UIDL and a retrieval (RETR into a
// private temporary directory, decoded), then QUIT.
//
// Input: byte 0 as in fuzz_support.h; byte 1 picks APOP (bit 0), decoding (bit 1: stored
// undecoded), the TLS mode (bits 2..3: plain, STLS when offered, STLS required, implicit) and
// the hold of the TLS transition (bit 4, see TlsWatch in fuzz_support.h); the rest is
// everything the server sends, in order. The log is on and kept in
// memory: the password must never appear in it (the APOP digest may). Files the retrieval
// creates must lie inside the directory, and none may stay open after ZovClose.
#include <filesystem>
#include <vector>

#include "fuzz_support.h"

namespace {
std::string gRoot;
const std::string kPassword = "Pop-9s!Kq-secret";
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gRoot = zovfuzz::PrivateRoot("pop3");
  zovfuzz::gAllowedRoot = gRoot;
  zovfuzz::AttachQuietly(1);
  ZovIntegerParam(0, ZOV_AUTO_CALL, 1);
  const std::string log = gRoot + "/trace.log";
  if (ZovStringParam(0, ZOV_LOG_FILE, log.c_str()) <= 0) zovfuzz::Fail("no log");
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

  zovfuzz::WatchTls((options >> 2) & 3, (options & 0x10) != 0, "STLS\r\n");
  ZovIntegerParam(0, ZOV_USE_APOP, options & 1);
  ZovIntegerParam(0, ZOV_DECODE_MODE, (options >> 1) & 1);
  std::int32_t rc = ZovPop3Connect(0, "127.0.0.1", "fuzzuser", kPassword.c_str());
  const std::int32_t connected = rc;
  if (rc == 0) {
    ZovGetEmailCount(0);
    ZovGetEmailSize(0, 1);
    char uid[200];
    ZovGetEmailUID(0, 1, uid, sizeof uid);
    ZovGetEmailFile(0, 1, "m.txt", gRoot.c_str(), gRoot.c_str());
  }
  ZovClose(0);
  ZovAbort(0);
  zovfuzz::CheckTlsPromises(connected, {"USER ", "PASS ", "APOP ", "RETR ", "STAT"});
  zovfuzz::Check(zovfuzz::gOpenCreated.empty(), "file left open after ZovClose and ZovAbort");
  zovfuzz::CheckNoSecretInLog(kPassword, {kPassword});
  zovfuzz::CleanCreated();
  return 0;
}
