// Shared fixture of the composition tests: a scripted SMTP server, a session opened through
// the exports, a fixed clock for the Date line, and helpers to split and check DATA blocks.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "frame/channel.h"
#include "frame/params.h"
#include "platform/platform.h"
#include "scripted_server.h"
#include "zovml.h"

namespace zov::test {

inline std::vector<std::string> SplitCrLf(const std::string& block) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = block.find("\r\n", start);
    if (at == std::string::npos) {
      if (start < block.size()) lines.push_back(block.substr(start) + "<no CR LF>");
      return lines;
    }
    lines.push_back(block.substr(start, at - start));
    start = at + 2;
  }
}

inline std::string ReadFileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

#ifdef _WIN32
// A Windows build run under wine on a Linux machine: the Linux side's root is drive Z:.
inline bool UnderWine() {
  static const bool wine = std::filesystem::exists("Z:\\bin\\sh");
  return wine;
}
#else
inline bool UnderWine() { return false; }
#endif

// The folder for the tests' files. Under wine it is the Linux /tmp (as Z:\tmp), so that the
// message checker, a Linux program there, reaches the files the tests name.
inline std::filesystem::path ScratchRoot() {
  if (UnderWine()) return "Z:\\tmp";
  return std::filesystem::temp_directory_path();
}

// A name part of this run: the process id with a random number, since under wine the process
// ids of programs in different prefixes repeat while their files share the Linux /tmp.
inline const std::string& RunToken() {
  static const std::string token = [] {
    std::random_device random;
    const auto ticks = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    return std::to_string(getpid()) + "_" + std::to_string(random() ^ ticks);
  }();
  return token;
}

// Runs the message checker (Python's email package) on a DATA block or a stored message.
// Answers "OK" or the checker's findings.
inline std::string CheckMessage(const std::string& bytes, const std::string& json, bool dataBlock) {
  static int serial = 0;
  const std::string name = "zov_check_" + RunToken() + "_" + std::to_string(++serial);
  const std::string base = (ScratchRoot() / name).string();
  std::string expected = json;
  if (dataBlock) {
    const std::size_t open = expected.find('{') + 1;
    const bool empty = expected.find_first_not_of(" \n", open) == expected.find('}', open);
    expected.insert(open, empty ? "\"data_block\": true" : "\"data_block\": true, ");
  }
#ifdef _WIN32
  // The tests' file names in the expected structure are Windows paths here: under wine each becomes the
  // Linux path of the same file; otherwise its backslashes are escaped for JSON.
  const std::string root = ScratchRoot().string();
  for (std::size_t at = 0; (at = expected.find(root, at)) != std::string::npos;) {
    std::size_t end = expected.find('"', at);
    if (end == std::string::npos) end = expected.size();
    std::string path = expected.substr(at, end - at);
    if (UnderWine()) {
      for (char& c : path)
        if (c == '\\') c = '/';
      path.erase(0, 2);  // "Z:"
    } else {
      for (std::size_t b = 0; (b = path.find('\\', b)) != std::string::npos; b += 2) path.insert(b, 1, '\\');
    }
    expected.replace(at, end - at, path);
    at += path.size();
  }
#endif
  {
    std::ofstream m(base + ".msg", std::ios::binary);
    m << bytes;
    std::ofstream j(base + ".json");
    j << expected;
  }
  const std::string checker = std::string(ZOV_SOURCE_DIR) + "/tests/peers/check_message.py";
  std::string out;
  if (UnderWine()) {
    // A Windows program under wine can start a Linux program but not read its output through
    // a pipe: the checker writes its answer into a file, renamed once complete.
    const std::string unixBase = "/tmp/" + name;
    const std::string cmd = "start /unix /bin/sh -c \"python3 " + checker + " " + unixBase + ".msg " + unixBase +
                            ".json > " + unixBase + ".tmp 2>&1; mv " + unixBase + ".tmp " + unixBase + ".out\"";
    // wine's start now and then launches nothing when the machine is busy: a start that has
    // not answered within 20 s is made again (the checker is quick; three tries in all).
    for (int attempt = 0; attempt < 3 && !std::filesystem::exists(base + ".out"); ++attempt) {
      std::system(cmd.c_str());
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!std::filesystem::exists(base + ".out") && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    out = ReadFileBytes(base + ".out");
    if (out.empty()) out = "the message checker gave no answer under wine";
    std::remove((base + ".out").c_str());
  } else {
    const std::string cmd = "python3 " + checker + " " + base + ".msg " + base + ".json 2>&1";
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      pclose(p);
    }
  }
  std::remove((base + ".msg").c_str());
  std::remove((base + ".json").c_str());
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

class ComposeTest : public ::testing::Test {
 protected:
  static constexpr const char* kFrom = "Me <me@example.org>";

  void SetUp() override {
    os::Hooks().messageBox = [](const char*, const char*) {};
    // The library's clock runs ten times faster than the real one: every sleep takes a tenth
    // of its time and the rest is added to the ticks, so the fixed pauses of connect and
    // close cost little while every deadline still holds in the library's own time.
    Skew() = 0;
    os::Hooks().sleepMs = [](std::uint32_t ms) {
      os::Defaults().sleepMs(ms / 10);
      Skew() += ms - ms / 10;
    };
    os::Hooks().tickMs = [] { return os::Defaults().tickMs() + Skew().load(); };
    os::Hooks().localTime = [](os::LocalTime* t) {
      *t = os::LocalTime{2007, 8, 2, 7, 9, 5, 3, -120, 0};
    };
    ASSERT_EQ(ZovAttach(2), 999);
    ZovIntegerParam(0, ZOV_STEP_DELAY, 0);
    ZovIntegerParam(0, ZOV_REPLY_TIMEOUT, 30000);
    ZovStringParam(0, ZOV_TIME_ZONE, "+0200");
    char tag[64];
    GetBoundaryTag(tag, sizeof tag);
    tag_ = tag;
    dir_ = (ScratchRoot() / ("zov_compose_" + RunToken() + "_" +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name()))
               .string();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    std::filesystem::create_directories(dir_);
    server_ = std::make_unique<ScriptedServer>();
    Rules(*server_);
  }

  static void Rules(ScriptedServer& s) {
    s.Greet("220 test ready")
        .On("HELO", "250 hello")
        .On("EHLO", "250 hello")
        .On("MAIL", "250 sender ok")
        .On("RCPT", "250 rcpt ok")
        .On("DATA", "354 go ahead");
  }

  // After a failure inside DATA the session cannot go on: abort it and open a new one with a
  // fresh server. With auto driving off the connect is driven here.
  void NewSession() {
    ZovAbort(0);
    server_->Stop();
    server_ = std::make_unique<ScriptedServer>();
    Rules(*server_);
    server_->Default("250 ok");
    server_->Start();
    ZovIntegerParam(0, ZOV_SMTP_PORT, server_->port());
    ASSERT_EQ(ZovSmtpConnect(0, "127.0.0.1", kFrom, nullptr), 0);
    int r = 1;
    for (int i = 0; i < 100000 && r > 0; ++i) r = ZovDriver(0);
    ASSERT_EQ(r, 0);
  }

  void TearDown() override {
    ZovClose(0);
    server_->Stop();
    // Every message a test composed must parse cleanly, whatever the test looked at.
    for (const std::string& block : server_->DataBlocks())
      EXPECT_EQ(CheckMessage(block, "{}", true), "OK") << block.substr(0, 2000);
    ZovRelease();
    // Library-wide settings outlive ZovRelease: put back the defaults the tests change.
    ZovIntegerParam(0, ZOV_STEP_DELAY, 25);
    ZovIntegerParam(0, ZOV_REPLY_TIMEOUT, 60000);
    ZovStringParam(0, ZOV_TIME_ZONE, "");
    SetTiming(kHardLineLength, 1000);
    SetTiming(kSoftLineLength, 900);
    SetTiming(kRawText, 0);
    SetTiming(kNoToHeader, 0);
    ZovAttachmentParams(nullptr, nullptr, nullptr, nullptr);
    os::Hooks() = os::Defaults();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Starts the server and opens the session (before it, a test sets channel parameters).
  void Open(const char* replyTo = nullptr) {
    server_->Start();
    ZovIntegerParam(0, ZOV_SMTP_PORT, server_->port());
    ASSERT_EQ(ZovSmtpConnect(0, "127.0.0.1", kFrom, replyTo), 0);
  }

  ChannelRecord& Ch() { return *ChannelTable[0]; }

  std::string File(const std::string& name, const std::string& bytes) {
    const std::string path = (std::filesystem::path(dir_) / name).string();
    std::ofstream f(path, std::ios::binary);
    f << bytes;
    return path;
  }

  // The DATA block of the n-th message, once the server has it.
  std::string Block(std::size_t n = 0) {
    for (int i = 0; i < 500 && server_->DataBlocks().size() <= n; ++i) os::Defaults().sleepMs(10);
    const auto blocks = server_->DataBlocks();
    return n < blocks.size() ? blocks[n] : std::string();
  }

  // Replaces every "{B}" by the boundary tag.
  std::vector<std::string> WithTag(std::vector<std::string> lines) const {
    for (std::string& l : lines)
      for (std::size_t at; (at = l.find("{B}")) != std::string::npos;) l.replace(at, 3, tag_);
    return lines;
  }

  static std::vector<std::string> HeaderTop() {
    return {"X-Mailer: Orvane Tarvix V 4.0.9",
            "X-OEM: The Orvane Page                                   ",
            "Date: Tue, 7 Aug 2007 9:05:03 +0200"};
  }

  std::string Error(int code) {
    char buf[256] = {0};
    ZovErrorText(0, code, buf, sizeof buf);
    return buf;
  }

  static std::atomic<std::uint32_t>& Skew() {
    static std::atomic<std::uint32_t> skew{0};
    return skew;
  }

  std::unique_ptr<ScriptedServer> server_;
  std::string tag_;
  std::string dir_;
};

inline std::vector<std::string> Concat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

}  // namespace zov::test
