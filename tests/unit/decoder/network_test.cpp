// Look-ahead over a real connection: folded header lines and parameter continuations whose
// next line has not arrived yet when the decoder looks, or arrives split after its first byte.
#include <chrono>
#include <thread>

#include "harness.h"
#include "scripted_server.h"

namespace zov::test {
namespace {

void ShortSleep(std::uint32_t ms) {
  if (ms == 0) {
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms >= 200 ? 1 : ms));
  }
}

class Network : public DecoderFixture {
 protected:
  void SetUp() override {
    DecoderFixture::SetUp();
    os::Hooks().sleepMs = &ShortSleep;
    ZovIntegerParam(kChannel, ZOV_REPLY_TIMEOUT, 3000);  // also the read wait
  }
  void TearDown() override {
    ZovAbort(kChannel);
    DecoderFixture::TearDown();
    os::Hooks() = os::Defaults();
  }

  // Logs in, then answers RETR with the pieces given, a pause of gapMs between them.
  Outcome Fetch(const std::vector<std::string>& pieces, int gapMs) {
    ScriptedServer s;
    s.SendLine("+OK ready").ExpectLine("USER").SendLine("+OK").ExpectLine("PASS").SendLine("+OK in");
    s.ExpectLine("RETR");
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0) s.Pause(gapMs);
      s.Send(pieces[i]);
    }
    s.ExpectLine("QUIT").SendLine("+OK bye").Close();
    s.Start();
    ZovIntegerParam(kChannel, ZOV_POP3_PORT, s.port());
    Outcome out;
    out.result = ZovPop3Connect(kChannel, "127.0.0.1", "user", "pass");
    if (out.result == 0) {
      out.result = ZovGetEmailFile(kChannel, 1, "m.txt", mailDir_.string().c_str(), attDir_.string().c_str());
      ZovClose(kChannel);
    }
    s.Wait(5000);
    EXPECT_TRUE(s.Errors().empty()) << (s.Errors().empty() ? "" : s.Errors().front());
    out.email = ReadFile(mailDir_ / "m.txt");
    for (const auto& e : std::filesystem::directory_iterator(attDir_)) {
      out.files[e.path().filename().string()] = ReadFile(e.path());
    }
    return out;
  }
};

TEST_F(Network, ContinuationArrivingLaterIsStillJoined) {
  const Outcome o = Fetch({"+OK message\r\nSubject: first part\r\n",
                           "\tsecond part\r\nFrom: a@example.org\r\n\t",
                           "b@example.org\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed;\r\n",
                           " boundary=\"NET\"\r\n\r\n--NET\r\nContent-Type: text/plain; name=",
                           "net.txt\r\n\r\nover the wire\r\n--NET--\r\n.\r\n"},
                          60);
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.email, "Subject: first part\tsecond part\r\nFrom: a@example.org\tb@example.org\r\n\r\n"
                     "[Attachment saved to \"" + (attDir_ / "net.txt").string() + "\"]\r\n");
  ASSERT_EQ(o.files.count("net.txt"), 1u);
  EXPECT_EQ(o.files.at("net.txt"), "over the wire\r\n");
}

// The end-of-message line right after a line that asks for a join stays the end.
TEST_F(Network, EndLineAfterASemicolonEndsTheMessage) {
  const Outcome o = Fetch({"+OK\r\nSubject: s\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed;\r\n", ".\r\n"}, 60);
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(o.email, "Subject: s\r\n");
}

}  // namespace
}  // namespace zov::test
