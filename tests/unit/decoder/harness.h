// tests/unit/decoder/harness.h -- runs a message file through the incoming decoder and
// collects what it produced (the e-mail file, the attachment files, the lists).
//
// Two ways in:
//  - Mode::Retrieval: ZovPop3Source + ZovGetEmailFile, the library's own source-mode retrieval.
//  - Mode::Direct: a small loop of its own that reads the file through the channel's
//    source mode line by line (so look-ahead and continuation reads behave as in a
//    retrieval) and hands each line to DecodeLine, writing what the decoder lets through.
// Used by test_decoder and test_decoder_corpus.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "codec/text.h"
#include "driver/chanio.h"
#include "exports/api.h"
#include "frame/channel.h"
#include "frame/params.h"
#include "platform/platform.h"
#include "pop3/headerdecode.h"
#include "pop3/seams.h"
#include "zovml.h"

namespace zov::test {

enum class Mode { Direct, Retrieval };

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::filesystem::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

// Lines joined with CR LF (each line gets one).
inline std::string Crlf(std::initializer_list<std::string> lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\r\n";
  return s;
}

struct Outcome {
  int result = 0;
  std::string email;                          // the e-mail file
  std::map<std::string, std::string> files;   // attachment directory: name -> bytes
  std::string names, types, ids;              // ZovDebug 29, 32, 33
  int saved = 0;                              // ZovStatistics 22
};

class DecoderFixture : public ::testing::Test {
 protected:
  static constexpr int kChannel = 1;

  void SetUp() override {
    ASSERT_EQ(ZovAttach(4), ZOV_ATTACH_OK);
    ZovIntegerParam(kChannel, ZOV_STEP_DELAY, 0);
    ZovIntegerParam(kChannel, ZOV_REPLY_TIMEOUT, 2000);
    ZovIntegerParam(kChannel, ZOV_POLL_INTERVAL, 5);
    // A new folder of its own: the process id keeps parallel runs apart, the serial the tests.
    static int serial = 0;
    const std::string pid = std::to_string(getpid());
    do {
      root_ = std::filesystem::temp_directory_path() / ("zov-decoder-" + pid + "-" + std::to_string(++serial));
    } while (!std::filesystem::create_directory(root_));
    mailDir_ = root_ / "mail";
    attDir_ = root_ / "att";
    std::filesystem::create_directories(mailDir_);
    std::filesystem::create_directories(attDir_);
  }

  void TearDown() override {
    ZovIntegerParam(0, ZOV_NO_ATTACH_NOTE, 0);  // library-wide: back to defaults
    ZovIntegerParam(0, ZOV_OMIT_HEADERS, 0);
    ZovRelease();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  ChannelRecord& Ch() { return *ChannelTable[kChannel]; }

  // Writes the message text into a file of the temporary folder and decodes it.
  Outcome RunText(const std::string& message, Mode mode, const std::string& emailName = "m.txt") {
    const auto src = root_ / "source.eml";
    WriteFile(src, message);
    return RunFile(src, mode, emailName);
  }

  Outcome RunFile(const std::filesystem::path& src, Mode mode, const std::string& emailName = "m.txt") {
    Outcome out;
    out.result = mode == Mode::Retrieval ? Retrieve(src, emailName) : Direct(src, emailName);
    out.email = ReadFile(mailDir_ / emailName);
    for (const auto& e : std::filesystem::directory_iterator(attDir_)) {
      if (e.path().filename() == emailName) continue;
      out.files[e.path().filename().string()] = ReadFile(e.path());
    }
    char buffer[2048];
    ZovDebug(kChannel, ZOV_DEBUG_ATTACH_NAMES, buffer, sizeof buffer);
    out.names = buffer;
    ZovDebug(kChannel, ZOV_DEBUG_CONTENT_TYPES, buffer, sizeof buffer);
    out.types = buffer;
    ZovDebug(kChannel, ZOV_DEBUG_CONTENT_IDS, buffer, sizeof buffer);
    out.ids = buffer;
    out.saved = ZovStatistics(kChannel, ZOV_STAT_ATTACHMENTS_SAVED);
    return out;
  }

  int Retrieve(const std::filesystem::path& src, const std::string& emailName) {
    const int opened = ZovPop3Source(kChannel, src.string().c_str());
    if (opened < 0) return opened;
    const std::string att = attDir_.string();
    const std::string mail = (emailName == sameDirName_ ? attDir_ : mailDir_).string();
    const int r = ZovGetEmailFile(kChannel, 1, emailName.c_str(), mail.c_str(), att.c_str());
    ZovClose(kChannel);
    return r;
  }

  // The retrieval loop in small: read, dot-unstuff, ask the decoder, write.
  int Direct(const std::filesystem::path& src, const std::string& emailName) {
    ChannelRecord& ch = Ch();
    if (ChannelAttachSource(ch, src.string().c_str()) != 1000) return -1;
    const std::filesystem::path mail = emailName == sameDirName_ ? attDir_ : mailDir_;
    CopyText(ch.EmailFileName, emailName.c_str(), 256);
    CopyText(ch.EmailDir, mail.string().c_str(), 256);
    CopyText(ch.AttachDir, attDir_.string().c_str(), 256);
    ch.EmailFile = os::Hooks().fileCreate((mail / emailName).string().c_str());
    std::memset(ch.AttachNameList, 0, sizeof ch.AttachNameList);
    std::memset(ch.ContentTypeList, 0, sizeof ch.ContentTypeList);
    std::memset(ch.ContentIdList, 0, sizeof ch.ContentIdList);
    ch.AttachmentsSaved = 0;
    ch.PartEncoding = 0;
    ch.DecodeState = 2;
    ch.HeadersDone = ch.Rfc822Part = ch.Rfc822Pending = ch.RFC822WriteFlag = 0;
    ResetBoundaries(ch);
    const int wait = Timing(kReadWait);
    for (int guard = 0; guard < 1000000; ++guard) {
      const int n = ChannelReadLine(ch, ch.ReplyBuffer, kReplyRoom, wait, 4 * wait);
      if (n < 0) break;
      if (n == 0) continue;
      const bool start = NextReadStartsLine(ch);
      if (start && ch.ReplyBuffer[0] == '.') {
        if (std::strcmp(ch.ReplyBuffer, ".\r\n") == 0) break;
        std::memmove(ch.ReplyBuffer, ch.ReplyBuffer + 1, static_cast<std::size_t>(n));
      }
      int go = 1;
      if (ch.DecodeState >= 2 && ch.DecodeState <= 9) {
        go = DecodeLine(ch);
        if (TimingSwitch(kOmitHeaders) && ch.HeadersDone == 0) go = 0;
      } else {
        NoteLineRead(ch, ch.ReplyBuffer, TextLength(ch.ReplyBuffer));
      }
      if (go == 0) continue;
      if (ch.PartEncoding == 3) {
        const int k = QpDecodeLine(ch.ReplyBuffer, ch.LineBuffer);
        os::Hooks().fileWrite(ch.EmailFile, ch.LineBuffer, k);
      } else {
        os::Hooks().fileWrite(ch.EmailFile, ch.ReplyBuffer, TextLength(ch.ReplyBuffer));
      }
    }
    FinishAttachment(ch);
    os::Hooks().fileClose(ch.EmailFile);
    ch.EmailFile = 0;
    ChannelDetachSource(ch);
    return 0;
  }

  std::filesystem::path root_, mailDir_, attDir_;
  std::string sameDirName_;  // an e-mail file of this name is put into the attachment folder
};

}  // namespace zov::test
