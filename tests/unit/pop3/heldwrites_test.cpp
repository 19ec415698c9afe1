// A retrieval that ZovGetEmailFile drives itself gathers the writes of its e-mail file and
// attachment files into large ones. These tests hold it to the retrieval that a host drives
// step by step (which writes every line at once): the same files byte for byte, the same
// results when writes fail, every byte taken on disk when a call returns (also after a
// failure), and far fewer writes.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "pop3_fixture.h"

namespace {

using pop3test::fs::file_size;
using pop3test::Pop3Fixture;
using pop3test::ReadFile;
using pop3test::ScriptedServer;
using pop3test::Stuffed;
using pop3test::WriteFile;

std::string Payload(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 23);
  }
  return s;
}

// Base64 in lines of 76 characters and CR LF.
std::string Base64Lines(const std::string& bytes) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t off = 0; off < bytes.size(); off += 57) {
    const std::size_t n = std::min<std::size_t>(57, bytes.size() - off);
    for (std::size_t i = 0; i < n; i += 3) {
      auto b = [&](std::size_t j) { return j < n ? static_cast<unsigned char>(bytes[off + j]) : 0u; };
      const unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
      out += k[v >> 18];
      out += k[(v >> 12) & 63];
      out += i + 1 < n ? k[(v >> 6) & 63] : '=';
      out += i + 2 < n ? k[v & 63] : '=';
    }
    out += "\r\n";
  }
  return out;
}

const std::string kBig = Payload(300000, 1);   // many buffers' worth
const std::string kSmall = Payload(1000, 2);

// Top headers, a quoted-printable text part and an inline part for the e-mail file, a large and
// a small attachment, then a text part whose last line is "tail line".
std::string Message(bool withQp = true) {
  std::string m =
      "From: sender@example.org\r\nTo: alice@example.org\r\nSubject: held writes\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"XX\"\r\n\r\npreamble\r\n--XX\r\n";
  if (withQp) {
    m += "Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
    for (int i = 0; i < 300; ++i) m += "qp line " + std::to_string(i) + " caf=C3=A9 soft=\r\nend\r\n";
  } else {
    m += "Content-Type: text/plain\r\n\r\n";
    for (int i = 0; i < 300; ++i) m += "plain line " + std::to_string(i) + "\r\n";
  }
  m += "--XX\r\nContent-Type: text/plain\r\nContent-Disposition: inline\r\n\r\n";
  for (int i = 0; i < 50; ++i) m += "inline text " + std::to_string(i) + "\r\n";
  m += "--XX\r\nContent-Type: application/octet-stream; name=\"big.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
       Base64Lines(kBig) +
       "--XX\r\nContent-Type: application/octet-stream; name=\"small.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
       Base64Lines(kSmall) + "--XX\r\nContent-Type: text/plain\r\n\r\n";
  for (int i = 0; i < 40; ++i) m += "after the attachments " + std::to_string(i) + "\r\n";
  m += "tail line\r\n--XX--\r\n";
  return m;
}

// What the platform's file calls see: the handles of the files by name, the writes per
// handle, and a rule that makes some writes fail.
enum class Fail { None, AllEmail, FirstEmailWrite, AllAttachments, FirstBigWrite, NoteLines, TailLine };
struct FileCalls {
  Fail fail = Fail::None;
  std::map<int, std::string> names;  // handle -> file name
  std::map<std::string, int> writes;  // file name -> write calls
  std::uint32_t decodedAtBigOpen = 0;
};
FileCalls gCalls;

std::string NameOf(const std::string& path) { return pop3test::fs::path(path).filename().string(); }

int CreateHook(const char* path) {
  const int h = zov::os::Defaults().fileCreate(path);
  if (h > 0) gCalls.names[h] = NameOf(path);
  if (h > 0 && NameOf(path) == "big.bin" && zov::ChannelTable[0] != nullptr) {
    gCalls.decodedAtBigOpen = zov::ChannelTable[0]->BytesDecoded;
  }
  return h;
}

int WriteHook(int handle, const void* data, int count) {
  const auto it = gCalls.names.find(handle);
  const std::string name = it != gCalls.names.end() ? it->second : "";
  const std::string bytes(static_cast<const char*>(data), static_cast<std::size_t>(count > 0 ? count : 0));
  if (!name.empty()) ++gCalls.writes[name];
  const bool email = name == "m.txt";
  const bool attachment = name == "big.bin" || name == "small.bin";
  bool fail = false;
  switch (gCalls.fail) {
    case Fail::None: break;
    case Fail::AllEmail: fail = email; break;
    case Fail::FirstEmailWrite: fail = email && gCalls.writes[name] == 1; break;
    case Fail::FirstBigWrite: fail = name == "big.bin" && gCalls.writes[name] == 1; break;
    case Fail::NoteLines: fail = email && bytes.find("[Attachment saved") != std::string::npos; break;
    case Fail::TailLine: fail = email && bytes.find("tail line") != std::string::npos; break;
    case Fail::AllAttachments: fail = attachment; break;
  }
  return fail ? -1 : zov::os::Defaults().fileWrite(handle, data, count);
}

struct Outcome {
  int result = 1;
  std::string email, big, small, log;
  std::map<std::string, int> writes;
};

class HeldWrites : public Pop3Fixture {
 protected:
  void SetUp() override {
    Pop3Fixture::SetUp();
    gCalls = FileCalls{};
    zov::os::Hooks().fileCreate = &CreateHook;
    zov::os::Hooks().fileWrite = &WriteHook;
  }

  // Retrieves the message from a source file, driven by ZovGetEmailFile itself or by the host.
  Outcome FromSource(const std::string& message, bool automatic, Fail fail = Fail::None) {
    gCalls = FileCalls{};
    gCalls.fail = fail;
    for (const char* f : {"m.txt", "trace.log", "att/big.bin", "att/small.bin"}) pop3test::fs::remove(dir_ / f);
    WriteFile(dir_ / "source.eml", message);
    OpenLog();
    Outcome out;
    EXPECT_EQ(ZovPop3Source(kCh, (dir_ / "source.eml").string().c_str()), 1);
    ZovIntegerParam(kCh, ZOV_AUTO_CALL, automatic ? 1 : 0);
    out.result = GetFile(1, "m.txt");
    if (!automatic && out.result == 0) out.result = HostDrive();
    ZovIntegerParam(kCh, ZOV_AUTO_CALL, 1);
    ZovClose(kCh);
    ZovStringParam(kCh, ZOV_LOG_FILE, "");
    out.email = ReadFile(dir_ / "m.txt");
    out.big = ReadFile(dir_ / "att" / "big.bin");
    out.small = ReadFile(dir_ / "att" / "small.bin");
    out.log = ReadFile(dir_ / "trace.log");
    out.writes = gCalls.writes;
    return out;
  }
};

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The log of a host-driven retrieval has the same lines apart from the driver's own entries.
std::string WithoutDriverLines(const std::string& log) {
  std::string out;
  std::size_t at = 0;
  while (at < log.size()) {
    std::size_t end = log.find('\n', at);
    end = end == std::string::npos ? log.size() : end + 1;
    const std::string line = log.substr(at, end - at);
    if (line.rfind("*** ZovDriver", 0) == 0 || line.rfind("*** ZovIntegerParam", 0) == 0) {
      // the host's own calls
    } else if (line[0] == '<' && line.find(':') != std::string::npos) {
      out += line.substr(0, line.find(':')) + ">\r\n";  // a state line without its tick count
    } else {
      out += line;
    }
    at = end;
  }
  return out;
}

TEST_F(HeldWrites, AutomaticDrivingWritesTheSameFilesInFewWrites) {
  const Outcome held = FromSource(Message(), true);
  const Outcome each = FromSource(Message(), false);
  ASSERT_EQ(held.result, 0);
  ASSERT_EQ(each.result, 0);
  EXPECT_EQ(held.big, kBig);
  EXPECT_EQ(held.small, kSmall);
  EXPECT_EQ(held.email, each.email);
  EXPECT_EQ(held.big, each.big);
  EXPECT_EQ(held.small, each.small);
  EXPECT_NE(held.email.find("caf\xC3\xA9 softend\r\n"), std::string::npos);
  EXPECT_NE(held.email.find("inline text 49\r\n"), std::string::npos);
  EXPECT_NE(held.email.find("big.bin\"]\r\n[Attachment saved to"), std::string::npos);
  EXPECT_NE(held.email.find("small.bin\"]\r\nafter the attachments 0\r\n"), std::string::npos);
  EXPECT_NE(held.email.find("tail line\r\n"), std::string::npos);
  EXPECT_EQ(WithoutDriverLines(held.log), WithoutDriverLines(each.log));
  EXPECT_NE(held.log.find("R: tail line\r\n"), std::string::npos);

  const int bigLines = static_cast<int>((kBig.size() + 56) / 57);
  EXPECT_EQ(each.writes.at("big.bin"), bigLines) << "a host-driven retrieval writes each line";
  EXPECT_LE(held.writes.at("big.bin"), static_cast<int>(kBig.size() / 16384) + 2);
  EXPECT_LE(held.writes.at("m.txt"), 8);
  EXPECT_GT(each.writes.at("m.txt"), 300);
}

// A host sees the files after every call: nothing of what a call decoded may still wait.
TEST_F(HeldWrites, HostDrivenFilesHoldEveryLineAfterEachCall) {
  WriteFile(dir_ / "source.eml", Message(false));
  ASSERT_EQ(ZovPop3Source(kCh, (dir_ / "source.eml").string().c_str()), 1);
  ZovIntegerParam(kCh, ZOV_AUTO_CALL, 0);
  ASSERT_EQ(GetFile(1, "m.txt"), 0);
  int calls = 0;
  int checkedBig = 0;
  for (std::int32_t r = 1; r > 0 && calls < 100000; ++calls) {
    r = ZovDriver(kCh);
    ASSERT_GE(r, 0);
    if (Ch().EmailFile != 0) {
      ASSERT_GE(file_size(dir_ / "m.txt"), Ch().BytesReceived) << "call " << calls;
    }
    if (Ch().AttachFile != 0 && gCalls.names[Ch().AttachFile] == "big.bin") {
      // Every line is 76 characters and CR LF (57 bytes) but the last, shorter one.
      const std::uint32_t taken = Ch().BytesDecoded - gCalls.decodedAtBigOpen;
      const std::uintmax_t expected = taken % 78 == 0 ? taken / 78 * 57 : kBig.size();
      ASSERT_EQ(file_size(dir_ / "att" / "big.bin"), expected) << "call " << calls;
      ++checkedBig;
    }
  }
  EXPECT_GT(checkedBig, 5000);
  ZovIntegerParam(kCh, ZOV_AUTO_CALL, 1);
  ZovClose(kCh);
  EXPECT_EQ(ReadFile(dir_ / "att" / "big.bin"), kBig);
}

// Write failures: a failing line of the retrieval's own ends it with the platform's result,
// the decoder's own writes (note lines, attachment bytes) are not checked, as when every line
// is written at once. A failing platform call counts as the failure of one write, the one it
// stopped in: a lasting failure, or the failure of the first call, leaves the same files and
// the same failure lines in the log as without holding.
TEST_F(HeldWrites, WriteFailuresAreAnsweredAsWhenEveryLineIsWritten) {
  struct Case {
    Fail fail;
    int result;
    bool sameFiles;  // the files and the log's failure lines of both ways are equal
  };
  const Case cases[] = {
      {Fail::AllEmail, -1, true},
      {Fail::FirstEmailWrite, -1, true},
      {Fail::AllAttachments, 0, true},
      {Fail::FirstBigWrite, 0, true},
      // Failures that depend on the bytes of one line: the same answers, while a gathered
      // write carries other lines with it.
      {Fail::TailLine, -1, false},   // the very last line: met when the end of the message writes it
      {Fail::NoteLines, 0, false},   // notes between inline text and the retrieval's own lines
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fail));
    const Outcome held = FromSource(Message(), true, c.fail);
    const Outcome each = FromSource(Message(), false, c.fail);
    EXPECT_EQ(held.result, c.result);
    EXPECT_EQ(each.result, c.result);
    EXPECT_EQ(Count(held.log, "ERROR("), c.result < 0 ? 1 : 0);
    if (c.fail != Fail::AllAttachments && c.fail != Fail::FirstBigWrite) {
      EXPECT_GE(Count(held.log, "WriteToDisk("), 1);
    }
    if (c.sameFiles) {
      EXPECT_EQ(held.email, each.email);
      EXPECT_EQ(held.big, each.big);
      EXPECT_EQ(held.small, each.small);
      EXPECT_EQ(Count(held.log, "WriteToDisk("), Count(each.log, "WriteToDisk("));
    } else if (c.fail == Fail::TailLine) {
      EXPECT_EQ(each.email.compare(0, held.email.size(), held.email), 0) << "lost lines are the last ones";
    } else {
      EXPECT_EQ(held.email.find("[Attachment saved"), std::string::npos);
      EXPECT_EQ(each.email.find("[Attachment saved"), std::string::npos);
    }
    if (c.result < 0) {
      EXPECT_EQ(held.email.find("tail line"), std::string::npos);
    } else {
      EXPECT_NE(held.email.find("after the attachments 0\r\n"), std::string::npos);
      EXPECT_NE(held.email.find("tail line\r\n"), std::string::npos);
    }
    if (c.result == 0 && c.fail != Fail::NoteLines) {
      EXPECT_NE(held.email.find("big.bin\"]\r\n"), std::string::npos);
    }
  }
  EXPECT_EQ(FromSource(Message(), true, Fail::FirstBigWrite).big, kBig.substr(57)) << "the first line is lost";
}

// A network transfer that breaks off fails; the files it leaves open hold every byte taken.
TEST_F(HeldWrites, FailedRetrievalLeavesEveryByteTakenInItsFiles) {
  const std::string message = Message();
  const std::string cut = message.substr(0, message.find("--XX\r\nContent-Type: application/octet-stream; name=\"small"));
  std::string files[2][2];
  for (const bool automatic : {true, false}) {
    ScriptedServer s;
    LoginRules(s);
    s.OnClose("RETR", "+OK\r\n" + Stuffed(cut).substr(0, Stuffed(cut).size() - 3));
    ASSERT_EQ(Connect(s), 0);
    ZovIntegerParam(kCh, ZOV_AUTO_CALL, automatic ? 1 : 0);
    std::int32_t r = GetFile(1, "m.txt");
    if (!automatic && r == 0) r = HostDrive();
    EXPECT_EQ(r, ZOV_SOCK_CLOSED);
    ASSERT_NE(Ch().AttachFile, 0) << "the attachment stays open until ZovAbort";
    ASSERT_NE(Ch().EmailFile, 0);
    files[automatic][0] = ReadFile(dir_ / "m.txt");
    files[automatic][1] = ReadFile(dir_ / "att" / "big.bin");
    ZovIntegerParam(kCh, ZOV_AUTO_CALL, 1);
    ZovAbort(kCh);
  }
  EXPECT_EQ(files[1][1], kBig);
  EXPECT_EQ(files[1][0], files[0][0]);
  EXPECT_EQ(files[1][1], files[0][1]);
  EXPECT_NE(files[1][0].find("inline text 49\r\n"), std::string::npos);
}

}  // namespace
