// The incoming MIME decoder on messages made by other mail software and fetched from a real
// Dovecot POP3 server (tests/peers/peers.sh up; the environment names its port in
// ZOV_POP3_PORT and the folder holding <user>/Maildir in ZOV_MAILDIR_ROOT; without them the
// test is skipped).
//
// tests/peers/make_messages.py builds the messages with Python's email package and writes,
// next to each, a JSON manifest of what the decoder should save: file names, bytes (sha256,
// size and a copy), content types and IDs, and the whole e-mail file.
// The messages are delivered into bob's maildir (tmp/, then renamed into new/), fetched and
// decoded with ZovGetEmailFile, compared with the manifest, and deleted again. With
// ZOV_KEEP_FILES set, the messages, e-mail files and attachments stay in the temp folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "read_file.h"
#include "sha256.h"
#include "frame/channel.h"
#include "frame/params.h"
#include "platform/platform.h"
#include "zovml.h"

namespace {

namespace fs = std::filesystem;

constexpr int kCh = 0;
constexpr const char* kUser = "bob";  // alice and carol belong to the other peer tests
constexpr const char* kPassword = "secret2";

using zov::test::Sha256;

TEST(DecoderPeersSha256, KnownValues) {
  EXPECT_EQ(Sha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256(std::string(1000, 'a')), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3");
}

// ---- A small JSON reader for the manifests ----
// Strings come back as bytes: every character of a manifest text is below U+0100 and stands
// for one byte.
struct Json {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<Json> items;
  std::map<std::string, Json> fields;

  const Json& operator[](const std::string& key) const {
    static const Json none;
    const auto it = fields.find(key);
    return it == fields.end() ? none : it->second;
  }
  bool Has(const std::string& key) const { return fields.count(key) != 0; }
};

class JsonReader {
 public:
  explicit JsonReader(const std::string& s) : s_(s) {}
  bool Read(Json& out) {
    if (!Value(out)) return false;
    Blanks();
    return pos_ == s_.size();
  }

 private:
  void Blanks() {
    while (pos_ < s_.size() && std::strchr(" \t\r\n", s_[pos_]) != nullptr) ++pos_;
  }
  bool Word(const char* w) {
    const std::size_t n = std::strlen(w);
    if (s_.compare(pos_, n, w) != 0) return false;
    pos_ += n;
    return true;
  }
  bool String(std::string& out) {
    if (pos_ >= s_.size() || s_[pos_] != '"') return false;
    ++pos_;
    while (pos_ < s_.size() && s_[pos_] != '"') {
      char c = s_[pos_++];
      if (c == '\\') {
        if (pos_ >= s_.size()) return false;
        const char e = s_[pos_++];
        switch (e) {
          case 'n': c = '\n'; break;
          case 'r': c = '\r'; break;
          case 't': c = '\t'; break;
          case 'b': c = '\b'; break;
          case 'f': c = '\f'; break;
          case 'u': {
            if (pos_ + 4 > s_.size()) return false;
            const unsigned long code = std::strtoul(s_.substr(pos_, 4).c_str(), nullptr, 16);
            pos_ += 4;
            if (code > 0xFF) return false;  // the manifests hold bytes only
            c = static_cast<char>(code);
            break;
          }
          default: c = e; break;
        }
      }
      out += c;
    }
    if (pos_ >= s_.size()) return false;
    ++pos_;
    return true;
  }
  bool Value(Json& out) {
    Blanks();
    if (pos_ >= s_.size()) return false;
    const char c = s_[pos_];
    if (c == '"') {
      out.kind = Json::kString;
      return String(out.text);
    }
    if (c == '{') {
      out.kind = Json::kObject;
      ++pos_;
      Blanks();
      if (pos_ < s_.size() && s_[pos_] == '}') return ++pos_, true;
      for (;;) {
        std::string key;
        Blanks();
        if (!String(key)) return false;
        Blanks();
        if (pos_ >= s_.size() || s_[pos_++] != ':') return false;
        if (!Value(out.fields[key])) return false;
        Blanks();
        if (pos_ >= s_.size()) return false;
        if (s_[pos_] == '}') return ++pos_, true;
        if (s_[pos_++] != ',') return false;
      }
    }
    if (c == '[') {
      out.kind = Json::kArray;
      ++pos_;
      Blanks();
      if (pos_ < s_.size() && s_[pos_] == ']') return ++pos_, true;
      for (;;) {
        out.items.emplace_back();
        if (!Value(out.items.back())) return false;
        Blanks();
        if (pos_ >= s_.size()) return false;
        if (s_[pos_] == ']') return ++pos_, true;
        if (s_[pos_++] != ',') return false;
      }
    }
    if (Word("true")) return out.kind = Json::kBool, out.boolean = true, true;
    if (Word("false")) return out.kind = Json::kBool, true;
    if (Word("null")) return out.kind = Json::kNull, true;
    char* end = nullptr;
    out.number = std::strtod(s_.c_str() + pos_, &end);
    if (end == s_.c_str() + pos_) return false;
    out.kind = Json::kNumber;
    pos_ = static_cast<std::size_t>(end - s_.c_str());
    return true;
  }

  const std::string& s_;
  std::size_t pos_ = 0;
};

TEST(DecoderPeersJson, ReadsTheManifestForms) {
  Json j;
  ASSERT_TRUE(JsonReader(R"({"a": [1, "x\u00fcy\r\n", null, true], "b": {"c": -2}, "d": ""})").Read(j));
  EXPECT_EQ(j["a"].items.size(), 4u);
  EXPECT_EQ(j["a"].items[1].text, "x\xFCy\r\n");
  EXPECT_EQ(j["a"].items[2].kind, Json::kNull);
  EXPECT_TRUE(j["a"].items[3].boolean);
  EXPECT_EQ(j["b"]["c"].number, -2);
  EXPECT_TRUE(j.Has("d"));
  EXPECT_FALSE(j.Has("e"));
  EXPECT_FALSE(JsonReader(R"({"a": "\u0100"})").Read(j));
  EXPECT_FALSE(JsonReader(R"({"a": 1)").Read(j));
}

// ---- Helpers ----

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Bytes shown with C escapes, so a failure message shows what differs.
std::string Shown(const std::string& s, std::size_t limit = 400) {
  std::string out;
  for (std::size_t i = 0; i < s.size() && i < limit; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n\n";
    } else if (c < 32 || c >= 127) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02X", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (s.size() > limit) out += "...";
  return out;
}

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) out += (out.empty() ? "" : ";") + s;
  return out;
}

std::string DebugText(int type) {
  std::vector<char> buffer(2048, '\0');
  const int n = ZovDebug(kCh, type, buffer.data(), static_cast<int>(buffer.size()) - 1);
  const std::string text(buffer.data());
  EXPECT_EQ(n, static_cast<int>(text.size())) << "ZovDebug " << type;
  return text;
}

void ShortSleep(std::uint32_t ms) {
  if (ms == 0) {
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms >= 200 ? 1 : ms));
  }
}
void QuietBox(const char*, const char*) {}

struct Message {
  std::string stem;
  std::string bytes;
  Json manifest;
  int number = 0;  // its number in the POP3 session
};

class DecoderPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* port = std::getenv("ZOV_POP3_PORT");
    const char* root = std::getenv("ZOV_MAILDIR_ROOT");
    if (port == nullptr || root == nullptr || *port == '\0' || *root == '\0') {
      GTEST_SKIP() << "the real Dovecot is not running (ZOV_POP3_PORT / ZOV_MAILDIR_ROOT not set): "
                      "start the peers with tests/peers/peers.sh up and source $PEER_DIR/peers.env";
    }
    port_ = std::atoi(port);
    maildir_ = fs::path(root) / kUser / "Maildir";
    ASSERT_TRUE(fs::is_directory(maildir_ / "new")) << maildir_;
    EmptyMaildir();
    dir_ = fs::path(::testing::TempDir()) / ("zov_decoder_peers_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "messages");
    fs::create_directories(dir_ / "mail");

    zov::os::Hooks().sleepMs = &ShortSleep;
    zov::os::Hooks().messageBox = &QuietBox;
    ASSERT_EQ(ZovAttach(2), 999);
    ZovIntegerParam(kCh, ZOV_POLL_INTERVAL, 5);
    ZovIntegerParam(kCh, ZOV_STEP_DELAY, 1);
    ZovIntegerParam(kCh, ZOV_REPLY_TIMEOUT, 10000);
    ZovIntegerParam(kCh, ZOV_CONNECT_TIMEOUT, 5000);
    ZovIntegerParam(kCh, ZOV_POP3_PORT, port_);
  }

  // A new channel record and a new session: what the decoder keeps on a channel from one
  // retrieval to the next (the MIME-Version flag among it) starts afresh.
  std::int32_t FreshSession() {
    ZovClose(kCh);
    ZovRelease();
    if (ZovAttach(2) != 999) return -1;
    ZovIntegerParam(kCh, ZOV_POP3_PORT, port_);
    return Connect();
  }

  void TearDown() override {
    if (port_ == 0) return;
    ZovAbort(kCh);
    ZovRelease();
    zov::os::Hooks() = zov::os::Defaults();
    zov::SetTiming(zov::kStepDelay, 25);
    zov::SetTiming(zov::kReplyTimeout, 60000);
    zov::SetTiming(zov::kDataTimeout, 60000);
    zov::SetTiming(zov::kReadWait, 60000);
    zov::SetTiming(zov::kConnectTimeout, 60000);
    zov::SetTiming(zov::kPollInterval, 100);
    EmptyMaildir();  // a failed run leaves no message behind for the other peer tests
    std::error_code ec;
    if (std::getenv("ZOV_KEEP_FILES") == nullptr) fs::remove_all(dir_, ec);
  }

  void EmptyMaildir() {
    for (const char* sub : {"new", "cur", "tmp"}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(maildir_ / sub, ec)) fs::remove(e.path(), ec);
    }
  }

  std::size_t MaildirCount() {
    std::size_t n = 0;
    for (const char* sub : {"new", "cur"}) {
      for (const auto& e : fs::directory_iterator(maildir_ / sub)) {
        (void)e;
        ++n;
      }
    }
    return n;
  }

  // Written to tmp/ and renamed into new/, owned like the maildir, as a delivery agent does.
  void Deliver(const std::string& message, int order) {
    const std::string name = std::to_string(1700000000 + order) + ".M" + std::to_string(order) + "P" +
                             std::to_string(::getpid()) + ".zovdecoder";
    const fs::path tmp = maildir_ / "tmp" / name;
    {
      std::ofstream out(tmp, std::ios::binary);
      out << message;
      ASSERT_TRUE(out.good()) << tmp;
    }
    struct stat st {};
    ASSERT_EQ(::stat(maildir_.c_str(), &st), 0);
    ASSERT_EQ(::chown(tmp.c_str(), st.st_uid, st.st_gid), 0);
    fs::permissions(tmp, fs::perms::owner_read | fs::perms::owner_write);
    fs::rename(tmp, maildir_ / "new" / name);
  }

  // Opens the session host-driven, cutting the settle wait after the connect call short.
  std::int32_t Connect() {
    ZovIntegerParam(kCh, ZOV_AUTO_CALL, 0);
    std::int32_t r = ZovPop3Connect(kCh, "127.0.0.1", kUser, kPassword);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (r == 0 && zov::ChannelTable[kCh]->NextState != 0 && std::chrono::steady_clock::now() < end) {
      if (zov::ChannelTable[kCh]->NextState == 106) zov::ChannelTable[kCh]->NextTime = 0;
      r = ZovDriver(kCh);
      if (r > 0) r = 0;
    }
    ZovIntegerParam(kCh, ZOV_AUTO_CALL, 1);
    return r;
  }

  // Runs make_messages.py and reads every message with its manifest.
  std::vector<Message> MakeMessages() {
    const fs::path script = fs::path(ZOV_SOURCE_DIR) / "tests" / "peers" / "make_messages.py";
    const fs::path out = dir_ / "messages";
    const std::string command = "/usr/bin/python3 '" + script.string() + "' '" + out.string() + "' >/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::vector<Message> messages;
    std::vector<fs::path> manifests;
    for (const auto& e : fs::directory_iterator(out)) {
      if (e.path().extension() == ".json") manifests.push_back(e.path());
    }
    std::sort(manifests.begin(), manifests.end());
    for (const fs::path& p : manifests) {
      Message m;
      m.stem = p.stem().string();
      const std::string text = ReadFile(p);
      EXPECT_TRUE(JsonReader(text).Read(m.manifest)) << p;
      m.bytes = ReadFile(out / m.manifest["message"].text);
      EXPECT_FALSE(m.bytes.empty()) << m.stem;
      messages.push_back(std::move(m));
    }
    return messages;
  }

  // Finds each message's number in the session: TOP n 0 gives back its header block (the
  // Message-ID lines make them all different).
  void Number(std::vector<Message>& messages, int count) {
    std::vector<char> top(65536);
    for (int n = 1; n <= count; ++n) {
      const int length = ZovGetEmailLines(kCh, n, 0, top.data(), static_cast<int>(top.size()));
      ASSERT_GT(length, 0) << "TOP " << n;
      const std::string text(top.data(), static_cast<std::size_t>(length));
      const std::string header = text.substr(text.find("\r\n") + 2);
      int found = 0;
      for (Message& m : messages) {
        if (m.bytes.compare(0, header.size(), header) == 0) {
          m.number = n;
          ++found;
        }
      }
      ASSERT_EQ(found, 1) << "TOP " << n << ":\n" << Shown(header);
    }
  }

  void CheckRun(const Message& m, const Json& run, int r);

  int port_ = 0;
  fs::path maildir_;
  fs::path dir_;
};

// One retrieval of message m with the settings of run r, compared with the manifest.
void DecoderPeers::CheckRun(const Message& m, const Json& run, int r) {
  SCOPED_TRACE(m.stem + " run " + std::to_string(r) + ": " + m.manifest["about"].text);
  for (const auto& [code, value] : run["params"].fields) {
    ZovIntegerParam(kCh, std::atoi(code.c_str()), static_cast<int>(value.number));
  }
  const fs::path att = dir_ / ("att-" + m.stem + "-" + std::to_string(r));
  fs::create_directories(att);
  const std::string mailName = m.stem + "-" + std::to_string(r) + ".txt";
  ASSERT_EQ(ZovGetEmailFile(kCh, m.number, mailName.c_str(), (dir_ / "mail").c_str(), att.c_str()), 0);
  for (const auto& [code, value] : run["params"].fields) ZovIntegerParam(kCh, std::atoi(code.c_str()), 0);

  // Every attachment, byte for byte, and nothing else in the attachment directory.
  const std::vector<Json>& expected = run["attachments"].items;
  std::set<std::string> wanted;
  std::vector<std::string> names, types, ids, notes;
  for (const Json& a : expected) {
    const std::string& name = a["name"].text;
    wanted.insert(name);
    names.push_back(name);
    types.push_back(a["content_type"].text);
    const std::string& cid = a["content_id"].text;
    ids.push_back(a["content_id_entry"].text);
    const std::string path = att.string() + "/" + name;
    notes.push_back(cid.empty() ? "[Attachment saved to \"" + path + "\"]\r\n"
                                : "[Attachment " + cid + " saved to \"" + path + "\"]\r\n");
    const fs::path saved = att / name;
    SCOPED_TRACE("attachment " + Shown(name) + (a.Has("note") ? " (" + a["note"].text + ")" : ""));
    ASSERT_TRUE(fs::is_regular_file(saved)) << saved;
    const std::string bytes = ReadFile(saved);
    EXPECT_EQ(bytes.size(), static_cast<std::size_t>(a["size"].number));
    EXPECT_EQ(Sha256(bytes), a["sha256"].text);
    EXPECT_TRUE(bytes == ReadFile(dir_ / "messages" / a["bytes"].text)) << "bytes differ from " << a["bytes"].text;
    if (a.Has("attached_bytes")) {
      // The decoder's defined output differs from what Python attached (see the note): it is
      // exactly what Python attached followed by the manifest's suffix.
      const std::string attached = ReadFile(dir_ / "messages" / a["attached_bytes"].text);
      EXPECT_EQ(attached.size(), static_cast<std::size_t>(a["attached_size"].number));
      EXPECT_EQ(Sha256(attached), a["attached_sha256"].text);
      EXPECT_EQ(Shown(bytes, 100000), Shown(attached + a["suffix"].text, 100000));
    }
  }
  std::set<std::string> present;
  for (const auto& e : fs::directory_iterator(att)) present.insert(e.path().filename().string());
  EXPECT_EQ(present, wanted);

  // The lists and the counter.
  EXPECT_EQ(ZovStatistics(kCh, ZOV_STAT_ATTACHMENTS_SAVED), static_cast<int>(expected.size()));
  EXPECT_EQ(DebugText(ZOV_DEBUG_ATTACH_NAMES), Joined(names));
  EXPECT_EQ(DebugText(ZOV_DEBUG_CONTENT_TYPES), Joined(types));
  EXPECT_EQ(DebugText(ZOV_DEBUG_CONTENT_IDS), Joined(ids));

  // The e-mail file: its note lines, in order, then the whole file.
  const std::string email = ReadFile(dir_ / "mail" / mailName);
  // A note follows the bytes before it directly: after a part written inline without a
  // final line end it does not start a line.
  std::vector<std::string> noteLines;
  for (std::size_t p = email.find("[Attachment"); p != std::string::npos; p = email.find("[Attachment", p + 1)) {
    const std::size_t end = email.find("\r\n", p);
    noteLines.push_back(email.substr(p, end == std::string::npos ? std::string::npos : end + 2 - p));
  }
  EXPECT_EQ(noteLines, notes) << Shown(email, 4000);
  ASSERT_EQ(run["email_exact"].kind, Json::kString);
  EXPECT_EQ(Shown(email, 100000), Shown(ReplaceAll(run["email_exact"].text, "{ATTDIR}", att.string()), 100000));
}

TEST_F(DecoderPeers, MessagesFromPythonDecodeAsDefined) {
  std::vector<Message> messages = MakeMessages();
  ASSERT_GE(messages.size(), 13u);
  for (std::size_t i = 0; i < messages.size(); ++i) Deliver(messages[i].bytes, static_cast<int>(i));

  ASSERT_EQ(Connect(), 0);
  ASSERT_EQ(ZovGetEmailCount(kCh), static_cast<int>(messages.size()));
  Number(messages, static_cast<int>(messages.size()));
  for (const Message& m : messages) {
    EXPECT_EQ(ZovGetEmailSize(kCh, m.number), static_cast<int>(m.bytes.size())) << m.stem;
  }
  // Each message on a fresh channel, so that its manifest describes it alone; the runs of
  // one message share the channel.
  for (const Message& m : messages) {
    ASSERT_EQ(FreshSession(), 0) << m.stem;
    int r = 0;
    for (const Json& run : m.manifest["runs"].items) CheckRun(m, run, r++);
  }
  // Nothing landed outside the attachment directories (names with "../" among them).
  for (const auto& e : fs::directory_iterator(dir_)) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "messages" || name == "mail" || name.rfind("att-", 0) == 0) << name;
  }

  // Each retrieval starts from a fresh decoder: fetching a message whose MIME-Version line
  // comes first must not change how the next message on the same channel is decoded (the
  // legacy message, whose MIME-Version line follows its Content-Type line, gives the same
  // e-mail file as on a fresh channel).
  const auto byStem = [&](const char* stem) -> const Message* {
    const auto it = std::find_if(messages.begin(), messages.end(), [&](const Message& m) { return m.stem == stem; });
    return it == messages.end() ? nullptr : &*it;
  };
  const Message* modernPtr = byStem("02-modern");
  const Message* mixedPtr = byStem("01-mixed");
  ASSERT_TRUE(modernPtr != nullptr && mixedPtr != nullptr);
  const Message& modern = *modernPtr;
  const Message& mixed = *mixedPtr;
  ASSERT_EQ(FreshSession(), 0);
  const std::string att = (dir_ / "att-again").string();
  fs::create_directories(att);
  ASSERT_EQ(ZovGetEmailFile(kCh, modern.number, "again-modern.txt", (dir_ / "mail").c_str(), att.c_str()), 0);
  ASSERT_EQ(ZovGetEmailFile(kCh, mixed.number, "again-mixed.txt", (dir_ / "mail").c_str(), att.c_str()), 0);
  const std::string again = ReadFile(dir_ / "mail" / "again-mixed.txt");
  const std::string& first = mixed.manifest["runs"].items.at(0)["email_exact"].text;
  EXPECT_EQ(Shown(again, 100000), Shown(ReplaceAll(first, "{ATTDIR}", att), 100000));

  for (const Message& m : messages) EXPECT_EQ(ZovDeleteEmail(kCh, m.number), 0) << m.stem;
  EXPECT_EQ(ZovClose(kCh), 0);
  // The server expunged them at QUIT.
  EXPECT_EQ(MaildirCount(), 0u);
}

}  // namespace
