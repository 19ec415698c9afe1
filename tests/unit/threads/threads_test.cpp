// Channels used from many threads at once: every channel keeps its exchange to itself, the
// socket table hands out exactly 64 connections, and all 128 channels of a full attach work.
// Built with -fsanitize=thread by scripts/sanitize.sh, these tests also show that the library
// has no data race between channels driven on different threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frame/channel.h"
#include "frame/params.h"
#include "platform/platform.h"
#include "read_file.h"
#include "scripted_server.h"
#include "zovml.h"

namespace {

namespace fs = std::filesystem;
using zov::test::ScriptedServer;

constexpr int kAllChannels = 128;
constexpr int kSockets = 64;
constexpr const char* kFrom = "Sender <sender@example.org>";

// The library's fixed pauses (500 ms after a close, 250 ms between send attempts) shrink to
// a millisecond; poll-interval sleeps stay real so that every wait keeps its meaning.
void ShortSleep(std::uint32_t ms) {
  if (ms == 0) {
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms >= 200 ? 1 : ms));
  }
}
void QuietBox(const char*, const char*) {}

void WriteFile(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

// Bytes that differ for every thread and cycle (all 256 values occur).
std::string Payload(int thread, int cycle, std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 0x9e3779b9u * static_cast<std::uint32_t>(thread * 31 + cycle + 1);
  for (char& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// The library's own Base64 lines of 57 bytes each, as the attachment part carries them.
std::vector<std::string> Base64Lines(const std::string& bytes) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < bytes.size(); at += 57) {
    const std::string piece = bytes.substr(at, 57);
    char out[128] = {};
    const int n = ZovEncodeBuffer(piece.data(), out, static_cast<std::int32_t>(piece.size()));
    lines.emplace_back(out, static_cast<std::size_t>(n > 2 ? n - 2 : 0));  // without CR LF
  }
  return lines;
}

std::string Base64Text(const std::string& bytes) {
  std::string text;
  for (const std::string& l : Base64Lines(bytes)) text += l + "\r\n";
  return text;
}

// A POP3 message with a text part and a Base64 attachment named `name`.
std::string MessageWith(const std::string& text, const std::string& name, const std::string& data) {
  return "From: <peer@example.org>\r\n"
         "Subject: " + text + "\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"zz-sep\"\r\n"
         "\r\n"
         "--zz-sep\r\n"
         "Content-Type: text/plain\r\n"
         "\r\n" + text + "\r\n"
         "--zz-sep\r\n"
         "Content-Type: application/octet-stream; name=\"" + name + "\"\r\n"
         "Content-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=\"" + name + "\"\r\n"
         "\r\n" + Base64Text(data) +
         "--zz-sep--\r\n";
}

std::string Stuffed(const std::string& message) {
  std::string out;
  bool lineStart = true;
  for (char c : message) {
    if (lineStart && c == '.') out += '.';
    out += c;
    lineStart = c == '\n';
  }
  return out + ".\r\n";
}

void SmtpRules(ScriptedServer& s) {
  s.Greet("220 threads test ready")
      .On("EHLO", "250 hello")
      .On("HELO", "250 hello")
      .On("MAIL", "250 sender ok")
      .On("RCPT", "250 rcpt ok")
      .On("DATA", "354 go ahead")
      .On("RSET", "250 reset");
}

void Pop3Rules(ScriptedServer& s, const std::string& message) {
  s.Greet("+OK POP3 ready <1896.697170952@threads.test>")
      .On("USER", "+OK")
      .On("PASS", "+OK logged in")
      .On("APOP", "+OK logged in")
      .On("STAT", "+OK 1 " + std::to_string(message.size()))
      .On("RETR", "+OK " + std::to_string(message.size()) + " octets\r\n" + Stuffed(message))
      .On("QUIT", "+OK bye");
}

class Threads : public ::testing::Test {
 protected:
  void SetUp() override {
    zov::os::Hooks().sleepMs = &ShortSleep;
    zov::os::Hooks().messageBox = &QuietBox;
    // The poll interval reaches the socket layer when it starts: set it, then attach again.
    ASSERT_EQ(ZovAttach(kAllChannels), ZOV_ATTACH_OK);
    ZovIntegerParam(0, ZOV_POLL_INTERVAL, 5);
    ZovRelease();
    ASSERT_EQ(ZovAttach(kAllChannels), ZOV_ATTACH_OK);
    ZovIntegerParam(0, ZOV_STEP_DELAY, 0);
    ZovIntegerParam(0, ZOV_REPLY_TIMEOUT, 10000);
    ZovIntegerParam(0, ZOV_CONNECT_TIMEOUT, 10000);
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    dir_ = fs::path(::testing::TempDir()) /
           (std::string("zov_threads_") + info->name() + "_" + std::to_string(stamp));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }

  void TearDown() override {
    for (int ch = 0; ch < kAllChannels; ++ch) ZovAbort(ch);
    ZovRelease();
    zov::os::Hooks() = zov::os::Defaults();
    zov::SetTiming(zov::kStepDelay, 25);
    zov::SetTiming(zov::kDataPause, 0);
    zov::SetTiming(zov::kReplyTimeout, 60000);
    zov::SetTiming(zov::kDataTimeout, 60000);
    zov::SetTiming(zov::kReadWait, 60000);
    zov::SetTiming(zov::kConnectTimeout, 60000);
    zov::SetTiming(zov::kPollInterval, 100);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A fresh directory (with an "att" directory inside) for one channel's files.
  fs::path ChannelDir(const std::string& name) {
    const fs::path d = dir_ / name;
    fs::create_directories(d / "att");
    return d;
  }

  fs::path dir_;
};

// One thread's work: `cycles` times a full SMTP send with an attachment and a full POP3
// retrieval, each against a server of its own. Every failure is collected as a text.
void SendAndRetrieve(int ch, int cycles, const fs::path& dir, std::vector<std::string>* failures) {
  auto fail = [&](const std::string& what) { failures->push_back("channel " + std::to_string(ch) + ": " + what); };
  for (int cycle = 0; cycle < cycles; ++cycle) {
    const std::string tag = "channel " + std::to_string(ch) + " cycle " + std::to_string(cycle);

    // ---- SMTP: connect, one message with an attachment, close ----
    const std::string outgoing = Payload(ch, cycle, 1500 + 57 * ch);
    const fs::path attachment = dir / ("out" + std::to_string(cycle) + ".bin");
    WriteFile(attachment, outgoing);
    {
      ScriptedServer smtp;
      SmtpRules(smtp);
      smtp.Start();
      ZovIntegerParam(ch, ZOV_SMTP_PORT, smtp.port());
      std::int32_t r = ZovSmtpConnect(ch, "127.0.0.1", kFrom, nullptr);
      if (r != 0) {
        fail(tag + ": ZovSmtpConnect answered " + std::to_string(r));
        return;
      }
      const std::string body = "Body of " + tag + ".";
      r = ZovSendEmail(ch, "<rcpt@example.org>", nullptr, nullptr, tag.c_str(), body.c_str(),
                       attachment.string().c_str());
      if (r != 0) fail(tag + ": ZovSendEmail answered " + std::to_string(r));
      ZovClose(ch);
      smtp.Wait();
      const std::vector<std::string> blocks = smtp.DataBlocks();
      if (blocks.size() != 1) {
        fail(tag + ": the server received " + std::to_string(blocks.size()) + " messages");
      } else {
        const std::string& block = blocks[0];
        if (block.find("Subject: " + tag + "\r\n") == std::string::npos) fail(tag + ": subject missing");
        if (block.find(body) == std::string::npos) fail(tag + ": body missing");
        // Every Base64 line of this thread's attachment, and so nothing of another's.
        for (const std::string& line : Base64Lines(outgoing)) {
          if (block.find("\r\n" + line + "\r\n") == std::string::npos) {
            fail(tag + ": attachment line missing: " + line);
            break;
          }
        }
      }
      for (const std::string& e : smtp.Errors()) fail(tag + ": SMTP server: " + e);
    }

    // ---- POP3: connect, retrieve one message with an attachment, close ----
    const std::string incoming = Payload(ch + 1000, cycle, 900 + 31 * ch);
    const std::string name = "in" + std::to_string(ch) + "_" + std::to_string(cycle) + ".bin";
    {
      ScriptedServer pop3;
      Pop3Rules(pop3, MessageWith(tag, name, incoming));
      pop3.Start();
      ZovIntegerParam(ch, ZOV_POP3_PORT, pop3.port());
      std::int32_t r = ZovPop3Connect(ch, "127.0.0.1", "user", "secret");
      if (r != 0) {
        fail(tag + ": ZovPop3Connect answered " + std::to_string(r));
        return;
      }
      const fs::path att = dir / "att";
      const std::string file = "mail" + std::to_string(cycle) + ".txt";
      r = ZovGetEmailFile(ch, 1, file.c_str(), dir.string().c_str(), att.string().c_str());
      if (r != 0) fail(tag + ": ZovGetEmailFile answered " + std::to_string(r));
      ZovClose(ch);
      pop3.Wait();
      const std::string mail = ReadFile(dir / file);
      if (mail.find(tag) == std::string::npos) fail(tag + ": the e-mail file lacks its text");
      if (ReadFile(att / name) != incoming) fail(tag + ": attachment " + name + " differs");
      char names[1100] = {};
      ZovDebug(ch, ZOV_DEBUG_ATTACH_NAMES, names, static_cast<std::int32_t>(sizeof names - 1));
      if (std::string(names).find(name) == std::string::npos) fail(tag + ": name list lacks " + name);
      for (const std::string& e : pop3.Errors()) fail(tag + ": POP3 server: " + e);
    }
  }
}

TEST_F(Threads, EightChannelsSendAndRetrieveAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kCycles = 2;
  std::vector<std::vector<std::string>> failures(kThreads);
  std::vector<fs::path> dirs;
  for (int t = 0; t < kThreads; ++t) dirs.push_back(ChannelDir("ch" + std::to_string(t)));
  std::vector<std::thread> threads;
  // Channels 3, 19, ... : spread over the table rather than only its first entries.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back(SendAndRetrieve, 3 + 16 * t, kCycles, dirs[t], &failures[t]);
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    for (const std::string& f : failures[t]) ADD_FAILURE() << f;
  }
}

TEST_F(Threads, SixtyFourConnectionsAtOnceAndTheNextOneRefused) {
  std::vector<std::unique_ptr<ScriptedServer>> servers;
  for (int i = 0; i <= kSockets; ++i) {
    servers.push_back(std::make_unique<ScriptedServer>());
    SmtpRules(*servers.back());
    servers.back()->Start();
    ZovIntegerParam(i, ZOV_SMTP_PORT, servers.back()->port());
  }
  // 64 channels connect at the same time, each from its own thread.
  std::vector<std::int32_t> results(kSockets, 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSockets; ++i) {
    threads.emplace_back([i, &results] { results[i] = ZovSmtpConnect(i, "127.0.0.1", kFrom, nullptr); });
  }
  for (std::thread& th : threads) th.join();
  std::vector<int> sockets;
  for (int i = 0; i < kSockets; ++i) {
    EXPECT_EQ(results[i], 0) << "channel " << i;
    EXPECT_TRUE(servers[i]->WaitReceived("HELO") || servers[i]->WaitReceived("EHLO")) << "channel " << i;
    sockets.push_back(ZovStatistics(i, ZOV_STAT_SOCKET));
  }
  // Each open connection holds a vSocket of its own.
  std::sort(sockets.begin(), sockets.end());
  EXPECT_EQ(std::adjacent_find(sockets.begin(), sockets.end()), sockets.end()) << "two channels share a vSocket";
  EXPECT_GE(sockets.front(), 0);

  // The 65th connection finds no free vSocket.
  EXPECT_EQ(ZovSmtpConnect(kSockets, "127.0.0.1", kFrom, nullptr), ZOV_CANNOT_CREATE_SOCKET);
  EXPECT_EQ(servers[kSockets]->Sessions(), 0);

  // Once one connection is closed its vSocket serves the waiting channel.
  ZovClose(0);
  EXPECT_EQ(ZovSmtpConnect(kSockets, "127.0.0.1", kFrom, nullptr), 0);
  EXPECT_TRUE(servers[kSockets]->WaitReceived("HELO") || servers[kSockets]->WaitReceived("EHLO"));
  for (int i = 1; i <= kSockets; ++i) ZovClose(i);
  for (int i = 0; i <= kSockets; ++i) {
    EXPECT_TRUE(servers[i]->Wait()) << "server " << i;
    EXPECT_TRUE(servers[i]->Errors().empty()) << "server " << i << ": " << servers[i]->Errors()[0];
  }
}

TEST_F(Threads, AllOneHundredTwentyEightChannelsWork) {
  // Source mode takes no vSocket, so every channel of a full attach can retrieve at once:
  // 8 threads, 16 channels each, each channel its own message, directory and settings.
  constexpr int kThreads = 8;
  std::vector<fs::path> dirs;
  std::vector<std::string> sources;
  for (int ch = 0; ch < kAllChannels; ++ch) {
    dirs.push_back(ChannelDir("c" + std::to_string(ch)));
    const std::string name = "part" + std::to_string(ch) + ".bin";
    const std::string message = MessageWith("message of channel " + std::to_string(ch), name,
                                            Payload(ch, 7, 200 + ch));
    sources.push_back((dirs.back() / "source.eml").string());
    WriteFile(sources.back(), message);
  }
  std::vector<std::vector<std::string>> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &dirs, &sources, &failures] {
      for (int ch = t; ch < kAllChannels; ch += kThreads) {
        auto fail = [&](const std::string& w) { failures[t].push_back("channel " + std::to_string(ch) + ": " + w); };
        ZovIntegerParam(ch, ZOV_SMTP_PORT, 20000 + ch);  // a per-channel setting, read back below
        if (ZovPop3Source(ch, sources[ch].c_str()) != 1) {
          fail("ZovPop3Source refused");
          continue;
        }
        const fs::path att = dirs[ch] / "att";
        const std::int32_t r = ZovGetEmailFile(ch, 1, "mail.txt", dirs[ch].string().c_str(),
                                               att.string().c_str());
        if (r != 0) fail("ZovGetEmailFile answered " + std::to_string(r));
        const std::string name = "part" + std::to_string(ch) + ".bin";
        if (ReadFile(att / name) != Payload(ch, 7, 200 + ch)) fail("attachment differs");
        if (ReadFile(dirs[ch] / "mail.txt").find("message of channel " + std::to_string(ch) + "\r\n") ==
            std::string::npos) {
          fail("e-mail file lacks its text");
        }
        if (ZovStatistics(ch, ZOV_STAT_ATTACHMENTS_SAVED) != 1) fail("attachment count");
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (const auto& list : failures) {
    for (const std::string& f : list) ADD_FAILURE() << f;
  }
  for (int ch = 0; ch < kAllChannels; ++ch) {
    EXPECT_EQ(zov::ChannelTable[ch]->SmtpPort, 20000 + ch) << "channel " << ch << " lost its setting";
  }
  // There is no 129th channel.
  EXPECT_EQ(ZovPop3Source(kAllChannels, sources[0].c_str()), ZOV_CHANNEL_RANGE);
}

}  // namespace
