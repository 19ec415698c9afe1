// Security properties: no secret in any log, no line break smuggled into an envelope command,
// no attachment name from a message that makes a file outside the attachment directory, and
// oversized input that ends cleanly.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "../faults/sessions.h"

namespace security {
namespace {

using namespace faults;

// Drives the library's C interface against a scripted server on the local machine or a mail file
// on disk, then judges each call by its return code, the bytes the server received and the files
// left in a per-test temporary folder. The base fixture attaches the library and owns that folder;
// the derived fixtures add a connected SMTP session, a decode into nested directories and a timed
// decode. Options live on the channel, so ports and credentials are set before the connect call,
// and loops close or abort the channel before the next case. Most checks look for something
// absent, so several tests first prove that it had a chance to appear.
constexpr const char* kPassword = "Zq7#Secret!Pw9";
constexpr const char* kUser = "alice";

// Every Base64 text that holds the password at one of the three byte alignments: the groups
// made of password bytes only, which any encoding of a longer text with the password inside
// contains at that alignment.
std::vector<std::string> Base64Forms(const std::string& secret) {
  std::vector<std::string> forms;
  // The x's stand for bytes in front of the secret. With the 14-byte password and shift 1 there
  // are 15 bytes in five groups; group 0 mixes the x with password bytes and is dropped, and
  // groups 1 to 4 cover password bytes 2 to 13, giving 16 characters that do not depend on what
  // comes before.
  for (std::size_t shift = 0; shift < 3; ++shift) {
    const std::string enc = B64(std::string(shift, 'x') + secret);
    std::string inner;
    // The loop condition drops a last group that is not filled by the secret, because its
    // characters would depend on the bytes that follow. With shift 0, group 4 would need byte 14
    // of a 14-byte password, so only groups 0 to 3 count.
    for (std::size_t g = 0; 3 * g + 2 < shift + secret.size(); ++g)
      if (3 * g >= shift) inner += enc.substr(4 * g, 4);
    // A single group of four characters could turn up by chance in unrelated Base64 data, so a
    // form needs at least two groups. All three forms of this password have 16 characters and
    // pass.
    if (inner.size() >= 8) forms.push_back(inner);
  }
  // The complete encoding, padding included, is added without a length check, so even a very short
  // secret yields one form to search for.
  forms.push_back(B64(secret));
  return forms;
}

// The password in plain or Base64 form anywhere in the text; "" when it is not there.
std::string FindSecret(const std::string& text) {
  // Callers use the result both ways: files must give "", while the captured traffic must give a
  // description, which proves that the search recognises the secret as it was really sent.
  if (text.find(kPassword) != std::string::npos) return "the password in plain text";
  for (const std::string& f : Base64Forms(kPassword))
    if (text.find(f) != std::string::npos) return "the password in Base64 (" + f + ")";
  return "";
}

class Security : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallHooks();
    NoTarget();
    S().allocFailAt = 0;
    dir_ = TempFolder("security");
    // A fatal failure here makes GoogleTest skip the test body, so no test runs on a library that
    // did not attach. TearDown still runs.
    ASSERT_TRUE(AttachSmall());
  }
  void TearDown() override {
    // The release comes first: it closes the log before the folder is deleted, and the library's
    // last calls still go through the hook table it has been running with.
    ZovRelease();
    zov::os::Hooks() = zov::os::Defaults();
    RestoreTimings();
    std::error_code ec;
    // The overload with an error code does not throw when a file cannot be removed, so cleanup
    // trouble does not fail the test.
    fs::remove_all(dir_, ec);
  }
  std::string LogPath() const { return (dir_ / "trace.log").string(); }
  // The ASSERT only leaves this helper, not the calling test; a log that cannot be opened is
  // recorded as a failure and the test goes on.
  void OpenLog() { ASSERT_GT(ZovStringParam(kCh, ZOV_LOG_FILE, LogPath().c_str()), 0); }
  // Ends the library's use of every file (the log is closed by ZovRelease) and checks that no
  // file of the test folder holds the secret.
  void ExpectNoSecretInFiles(const std::string& what) {
    ZovRelease();
    bool sawLog = false;
    // The whole folder is searched and not just the log, so a secret in any other file the library
    // leaves there is found too.
    for (const std::string& rel : Tree(dir_)) {
      const fs::path p = dir_ / rel;
      // Tree lists directories as well as files, and only files have content to read.
      if (!fs::is_regular_file(p)) continue;
      // Without this flag the check would pass on an empty folder, for instance when the log was
      // never created.
      sawLog = sawLog || rel == "trace.log";
      const std::string found = FindSecret(ReadFile(p));
      EXPECT_EQ(found, "") << what << ": " << rel;
    }
    EXPECT_TRUE(sawLog) << what;
    // Attaches again because the callers go on using the library, in their next loop pass or in
    // TearDown. Each pass therefore has to open the log and set its options anew.
    ASSERT_TRUE(AttachSmall());
  }
  fs::path dir_;
};

// ---- Secrets ----

struct SmtpAuthCase {
  // Also the text expected after "AUTH " in both the traffic and the log, so it must be spelled as
  // on the wire.
  const char* name;
  int mask;
  // The reply has to advertise the mechanism under test, and it names only that one, so the client
  // has no other to fall back on.
  const char* ehlo;
  std::function<void(ScriptedServer&)> rules;
  const char* maskedLine;  // what the log shows instead of the secret ("" when nothing is hidden)
};

TEST_F(Security, NoSmtpAuthMechanismLogsThePassword) {
  const std::vector<SmtpAuthCase> cases = {
      {"LOGIN", 2, "250-test\r\n250 AUTH LOGIN",
       [](ScriptedServer& s) { s.OnDialog("AUTH LOGIN", {"334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "235 ok"}); },
       "S: ****\r\n"},
      {"PLAIN", 4, "250-test\r\n250 AUTH PLAIN", [](ScriptedServer& s) { s.On("AUTH PLAIN", "235 ok"); },
       "S: AUTH PLAIN ****\r\n"},
      {"CRAM-MD5", 1, "250-test\r\n250 AUTH CRAM-MD5",
       [](ScriptedServer& s) { s.OnDialog("AUTH CRAM-MD5", {"334 " + B64("<1896.697170952@srv>"), "235 ok"}); },
       ""},
  };
  for (const SmtpAuthCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.SetTimeout(3000);
    server.Greet("220 test ready").On("EHLO", c.ehlo);
    c.rules(server);
    server.Start();
    // The log is opened before the password is set, so that the entry for the parameter call
    // itself is among the lines checked below.
    OpenLog();
    ZovIntegerParam(kCh, ZOV_SMTP_PORT, server.port());
    // Servers announce AUTH only in reply to EHLO, so a plain HELO would never reach the login.
    ZovIntegerParam(kCh, ZOV_USE_EHLO, 1);
    ZovIntegerParam(kCh, ZOV_AUTH_MASK, c.mask);
    ZovStringParam(kCh, ZOV_USER_NAME, kUser);
    ZovStringParam(kCh, ZOV_AUTH_PASSWORD, kPassword);
    EXPECT_EQ(ZovSmtpConnect(kCh, "127.0.0.1", "Me <me@example.org>", nullptr), 0);
    EXPECT_EQ(ZovClose(kCh), 0);
    server.Stop();
    // The secret did go to the server (so the log had a chance to show it).
    const std::string wire = server.Received();
    // CRAM-MD5 sends a digest keyed with the password and not the password itself, so there is
    // nothing to find in its traffic.
    if (std::string(c.name) != "CRAM-MD5") {
      EXPECT_NE(FindSecret(wire), "") << wire;
    }
    EXPECT_NE(wire.find(std::string("AUTH ") + c.name), std::string::npos) << wire;
    // Read while the library still has the log open, so these checks need the entries to be
    // written out by the time ZovClose returns.
    const std::string log = ReadFile(LogPath());
    EXPECT_NE(log.find("*** ZovStringParam(0,57,****)\r\n"), std::string::npos);
    // A search for an empty string succeeds on any text, so the case without a masked line is
    // skipped instead of passing without meaning.
    if (c.maskedLine[0] != '\0') {
      EXPECT_NE(log.find(c.maskedLine), std::string::npos) << log;
    }
    // Shows that the login ran to its end, so the log covers the complete dialogue and not just
    // its first step.
    EXPECT_NE(log.find(std::string("AUTH ") + c.name + " ok"), std::string::npos) << log;
    ExpectNoSecretInFiles(c.name);
  }
}

TEST_F(Security, NoPop3LoginLogsThePassword) {
  for (const bool apop : {false, true}) {
    SCOPED_TRACE(apop ? "APOP" : "USER/PASS");
    ScriptedServer server;
    server.SetTimeout(3000);
    // APOP hashes the bracketed timestamp of the greeting together with the password, so the
    // greeting must carry one. One set of rules serves both login kinds; the check of the traffic
    // below proves which one was used.
    server.Greet("+OK POP3 ready <1896.697170952@dbc.mindspring.com>")
        .On("USER", "+OK")
        .On("PASS", "+OK in")
        .On("APOP", "+OK in")
        .On("QUIT", "+OK bye");
    server.Start();
    OpenLog();
    ZovIntegerParam(kCh, ZOV_POP3_PORT, server.port());
    ZovIntegerParam(kCh, ZOV_USE_APOP, apop ? 1 : 0);
    EXPECT_EQ(ZovPop3Connect(kCh, "127.0.0.1", kUser, kPassword), 0);
    ZovClose(kCh);
    server.Stop();
    const std::string wire = server.Received();
    EXPECT_NE(wire.find(apop ? "APOP alice " : "PASS "), std::string::npos) << wire;
    const std::string log = ReadFile(LogPath());
    if (!apop) {
      EXPECT_NE(log.find("S: PASS ****\r\n"), std::string::npos) << log;
    }
    ExpectNoSecretInFiles(apop ? "APOP" : "PASS");
    // Runs after the library was attached again and leaves APOP off for whatever uses the channel
    // next.
    ZovIntegerParam(kCh, ZOV_USE_APOP, 0);
  }
}

TEST_F(Security, PasswordParameterEntryLineIsMasked) {
  OpenLog();
  ZovStringParam(kCh, ZOV_AUTH_PASSWORD, kPassword);
  ZovStringParam(1, ZOV_AUTH_PASSWORD, kPassword);  // another channel without a log
  const std::string log = ReadFile(LogPath());
  EXPECT_NE(log.find("*** ZovStringParam(0,57,****)\r\n"), std::string::npos) << log;
  // The masked line above is already satisfied by channel 0. The call on channel 1 is covered by
  // this search, which would find its password in any file of the folder.
  ExpectNoSecretInFiles("string parameter 57");
}

// ---- Line breaks in envelope addresses ----

class Envelope : public Security {
 protected:
  // A connected SMTP session; answers what the server had received before the test's call.
  std::string Connect(ScriptedServer& server) {
    server.SetTimeout(3000);
    // Every command is answered with success, so a smuggled one would be accepted and recorded
    // instead of ending the session early.
    server.Greet("220 test ready")
        .On("HELO", "250 hello")
        .On("MAIL", "250 ok")
        .On("RCPT", "250 ok")
        .On("VRFY", "250 ok")
        .On("DATA", "354 go")
        .OnDataEnd("250 queued");
    server.Start();
    ZovIntegerParam(kCh, ZOV_SMTP_PORT, server.port());
    // EXPECT and not ASSERT, because the ASSERT macros need a function that returns void.
    EXPECT_EQ(ZovSmtpConnect(kCh, "127.0.0.1", "Me <me@example.org>", nullptr), 0);
    // The baseline must already hold the HELO line. If it arrived later, the comparison after the
    // tested call would take it for something that call had sent.
    EXPECT_TRUE(server.WaitReceived("HELO example.org\r\n", 2000));
    return server.Received();
  }
  // Waits a moment so that anything the library might still send would have arrived.
  static std::string Settled(ScriptedServer& server) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return server.Received();
  }
};

TEST_F(Envelope, LineBreakInTheSenderIsRefusedBeforeConnecting) {
  // The breaks stand after the address, inside the brackets and inside the domain, and a lone CR
  // or LF counts just as the pair does.
  for (const char* from : {"Me <me@example.org>\r\nRSET", "Me <me@example.org\r\n>", "Me <me@exa\rmple.org>",
                           "Me <me@exa\nmple.org>"}) {
    ScriptedServer server;
    server.SetTimeout(3000);
    server.Greet("220 test ready").On("HELO", "250 hello");
    server.Start();
    ZovIntegerParam(kCh, ZOV_SMTP_PORT, server.port());
    EXPECT_EQ(ZovSmtpConnect(kCh, "127.0.0.1", from, nullptr), ZOV_BAD_ADDRESS_CHAR);
    // Nothing at all may arrive, not even HELO: the sender is checked before the dialogue starts.
    EXPECT_EQ(Settled(server), "");
    ZovAbort(kCh);
  }
}

TEST_F(Envelope, LineBreakInRecipientsIsRefusedBeforeMailFrom) {
  struct Case {
    const char* to;
    const char* cc;
    const char* bcc;
  };
  // Each of the three lists carries the break in turn. The last row has no To or Cc, so a check
  // tied to the presence of a To list would not be enough.
  const Case cases[] = {
      {"<a@example.org>\r\nRCPT TO:<evil@example.org>", nullptr, nullptr},
      {"<a@example.org>;<b@exa\nmple.org>", nullptr, nullptr},  // a later entry
      {"<a@example.org>", "<c@example.org>\rDATA", nullptr},
      {"<a@example.org>", nullptr, "<d@example.org>;<e@example.org>\n"},
      {nullptr, nullptr, "<d@example.org\r\n>"},
  };
  for (const Case& c : cases) {
    ScriptedServer server;
    const std::string before = Connect(server);
    EXPECT_EQ(ZovSendEmail(kCh, c.to, c.cc, c.bcc, "subject", "body", nullptr), ZOV_BAD_ADDRESS_CHAR)
        << (c.to ? c.to : "") << (c.cc ? c.cc : "") << (c.bcc ? c.bcc : "");
    // Equality with the baseline also forbids a well-formed MAIL FROM, so all the lists must be
    // checked before the transaction begins.
    EXPECT_EQ(Settled(server), before);
    ZovAbort(kCh);
  }
}

TEST_F(Envelope, LineBreakInTheStoredSenderIsRefusedAtSubmission) {
  ScriptedServer server;
  const std::string before = Connect(server);
  // The session was opened with a clean sender, so the check made at connect time has already
  // passed. Replacing the stored address afterwards means that the submission has to check it
  // again.
  ZovStringParam(kCh, ZOV_FROM_ADDRESS, "Me <me@example.org>\r\nRCPT TO:<evil@example.org>");
  EXPECT_EQ(ZovSendEmail(kCh, "<a@example.org>", nullptr, nullptr, "subject", "body", nullptr),
            ZOV_BAD_ADDRESS_CHAR);
  EXPECT_EQ(Settled(server), before);
  ZovAbort(kCh);
}

TEST_F(Envelope, LineBreakInVerifiedAddressesIsRefused) {
  // In the second list the first address is good, yet no VRFY may go out for it: the list is
  // checked as a whole before the first command.
  for (const char* list : {"<a@example.org>\r\nRSET", "<a@example.org>;<b@example.org>\n", "<a\r@example.org>"}) {
    ScriptedServer server;
    const std::string before = Connect(server);
    EXPECT_EQ(ZovVerifyUser(kCh, list), ZOV_BAD_ADDRESS_CHAR);
    EXPECT_EQ(Settled(server), before);
    ZovAbort(kCh);
  }
}

TEST_F(Envelope, LineBreakInHeaderValuesCannotAddHeaderLines) {
  ScriptedServer server;
  Connect(server);
  // Header text is treated differently from addresses: the message is still accepted with 0, and
  // only the line break must lose its effect.
  EXPECT_EQ(ZovSendEmail(kCh, "<a@example.org>", nullptr, nullptr, "hello\r\nBcc: <evil@example.org>", "body",
                         nullptr),
            0);
  ASSERT_TRUE(server.WaitReceived("\r\n.\r\n", 2000));
  const auto blocks = server.DataBlocks();
  ASSERT_EQ(blocks.size(), 1u);
  // Only "Bcc:" at the start of a line is a header. The same words left inside the subject text
  // are harmless and allowed.
  EXPECT_EQ(blocks[0].find("\r\nBcc:"), std::string::npos) << blocks[0];
  // Rules out a recipient command for the injected address, wherever "evil" might stand in the
  // line.
  for (const std::string& line : server.Lines()) EXPECT_EQ(line.find("evil"), std::string::npos) << line;
  ZovClose(kCh);
}

TEST_F(Envelope, LineBreakInAnAttachmentsShownNameCannotAddHeaderLines) {
  const fs::path file = dir_ / "doc.bin";
  WriteFile(file, "attachment");
  ScriptedServer server;
  Connect(server);
  // The text after the bar is the shown name. Put unchanged between quotes, it would close the
  // quote after doc.bin, add two header lines and open a new quote that the original closing one
  // completes.
  const std::string entry = file.string() + "|doc.bin\"\r\nBcc: <evil@example.org>\r\nX-Evil: \"1";
  EXPECT_EQ(ZovSendEmail(kCh, "<a@example.org>", nullptr, nullptr, "s", "body", entry.c_str()), 0);
  ASSERT_TRUE(server.WaitReceived("\r\n.\r\n", 2000));
  const auto blocks = server.DataBlocks();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].find("\r\nBcc:"), std::string::npos) << blocks[0];
  EXPECT_EQ(blocks[0].find("\r\nX-Evil:"), std::string::npos) << blocks[0];
  ZovClose(kCh);
}

TEST_F(Envelope, LineBreakInPop3CredentialsIsRefusedBeforeConnecting) {
  struct Case {
    const char* user;
    const char* pass;
    int code;
  };
  // The code tells which credential was refused: a break in the user name counts as having no
  // user, one in the password as having no password.
  const Case cases[] = {{"alice\r\nDELE 1", "pw", ZOV_NO_USER},
                        {"al\nice", "pw", ZOV_NO_USER},
                        {"alice", "pw\r\nDELE 1", ZOV_NO_PASSWORD},
                        {"alice", "p\rw", ZOV_NO_PASSWORD}};
  for (const Case& c : cases) {
    ScriptedServer server;
    server.SetTimeout(3000);
    server.Greet("+OK ready").On("USER", "+OK").On("PASS", "+OK");
    server.Start();
    ZovIntegerParam(kCh, ZOV_POP3_PORT, server.port());
    EXPECT_EQ(ZovPop3Connect(kCh, "127.0.0.1", c.user, c.pass), c.code);
    EXPECT_EQ(Settled(server), "");
    ZovAbort(kCh);
  }
}

// ---- Attachment names from a message ----

class Names : public Security {
 protected:
  // Decodes a message with one Base64 attachment of the given name (in both the name and
  // the filename parameters) from a file, with the directories two levels below the test
  // folder so that a climb of one or two levels would still land inside the listed tree.
  void Decode(const std::string& name, int* result, std::vector<std::string>* tree) {
    const fs::path base = dir_ / "l1" / "l2";
    std::error_code ec;
    // Clears what the previous name left, so each listing shows the files of one decode only.
    fs::remove_all(dir_ / "l1", ec);
    fs::create_directories(base / "mail");
    fs::create_directories(base / "att");
    const std::string msg = "From: <s@example.org>\r\n"
                            "Subject: names\r\n"
                            "MIME-Version: 1.0\r\n"
                            "Content-Type: multipart/mixed; boundary=\"B1\"\r\n"
                            "\r\n"
                            "--B1\r\n"
                            "Content-Type: text/plain\r\n"
                            "\r\n"
                            "text\r\n"
                            "--B1\r\n"
                            "Content-Type: application/octet-stream; name=\"" + name + "\"\r\n"
                            "Content-Transfer-Encoding: base64\r\n"
                            "Content-Disposition: attachment; filename=\"" + name + "\"\r\n"
                            "\r\n" + B64("payload bytes") + "\r\n"
                            "--B1--\r\n";
    const fs::path src = dir_ / "l1" / "source.eml";
    WriteFile(src, Stuffed(msg));
    // On failure the method returns with both outputs untouched, so callers must give them
    // starting values that fail their checks.
    ASSERT_GT(ZovPop3Source(kCh, src.c_str()), 0);
    const std::string mail = (base / "mail").string(), att = (base / "att").string();
    *result = ZovGetEmailFile(kCh, 1, "m.txt", mail.c_str(), att.c_str());
    ZovClose(kCh);
    *tree = Tree(dir_);
  }
};

TEST_F(Names, NoAttachmentNameLeavesTheAttachmentDirectory) {
  const std::string longName(5000, 'n');
  const std::vector<std::string> names = {
      "../x",        "../../x",          "/etc/x",        "C:\\x",     "C:x",           "..",
      ".",           "a/../../b",        "a\\..\\..\\b",  "sub/dir/f", "..\\..\\w.txt", "x\x01y\x1f.txt",
      "tab\there",   "esc\x1b[2J.txt",   "del\x7f.bin",   "",          longName,        std::string(300, 'L') + ".txt",
      "/tmp/zov_escape.txt", "....//....//q", "nul\x7f/..",
  };
  // Absolute targets that must not appear (checked before and after, so that a file that was
  // already there does not count).
  const std::vector<std::string> outside = {"/etc/x", "/tmp/zov_escape.txt", "/x", "/b"};
  std::vector<bool> existed;
  for (const std::string& p : outside) existed.push_back(fs::exists(p));

  for (const std::string& name : names) {
    SCOPED_TRACE("name \"" + name.substr(0, 60) + "\"");
    // Starts at 1 and not at the expected 0, so a Decode that gives up early is noticed.
    int r = 1;
    std::vector<std::string> tree;
    Decode(name, &r, &tree);
    EXPECT_EQ(r, 0);
    int saved = 0;
    for (const std::string& rel : tree) {
      if (rel == "l1" || rel == "l1/source.eml" || rel == "l1/l2" || rel == "l1/l2/mail" || rel == "l1/l2/att" ||
          rel == "l1/l2/mail/m.txt")
        continue;
      // The prefix "l1/l2/att/" is 10 characters long, so the search for a slash starts at the
      // file name itself. For "l1/l2/att/sub/dir/f" it finds one at 13, and the entry is reported
      // as a failure: subdirectories are not allowed either.
      if (rel.rfind("l1/l2/att/", 0) == 0 && rel.find('/', 10) == std::string::npos &&
          fs::is_regular_file(dir_ / rel)) {
        ++saved;
        EXPECT_EQ(ReadFile(dir_ / rel), "payload bytes") << rel;
        if (std::getenv("ZOV_SHOW_NAMES") != nullptr)
          std::printf("[ names ] \"%s\" saved as %s\n", name.substr(0, 40).c_str(), rel.substr(10, 60).c_str());
        continue;
      }
      ADD_FAILURE() << "a file outside the attachment directory: " << rel;
    }
    // An empty name leaves the part unnamed: its lines stay in the e-mail file.
    const int expected = name.empty() ? 0 : 1;
    EXPECT_EQ(saved, expected) << "the part is saved once, inside the attachment directory";
    // The library's own count must agree with what is found on disk.
    EXPECT_EQ(ZovStatistics(kCh, ZOV_STAT_ATTACHMENTS_SAVED), expected);
    for (std::size_t i = 0; i < outside.size(); ++i)
      if (!existed[i]) {
        EXPECT_FALSE(fs::exists(outside[i])) << outside[i];
        std::error_code ec;
        // Removes a stray file that this run created, so it neither stays on the machine nor fails
        // the names that follow. Files that existed before are left alone.
        fs::remove(outside[i], ec);
      }
  }
}

// An attachment named like the e-mail file, both in one directory, must not overwrite it.
TEST_F(Names, AttachmentNamedLikeTheEmailFileInTheSameDirectory) {
  const fs::path both = dir_ / "both";
  fs::create_directories(both);
  const std::string msg = "From: <s@example.org>\r\nSubject: same\r\nMIME-Version: 1.0\r\n"
                          "Content-Type: multipart/mixed; boundary=\"B1\"\r\n\r\n"
                          "--B1\r\nContent-Type: text/plain\r\n\r\nthe text part\r\n"
                          "--B1\r\nContent-Type: application/octet-stream; name=\"m.txt\"\r\n"
                          "Content-Transfer-Encoding: base64\r\n\r\n" + B64("attachment bytes") + "\r\n--B1--\r\n";
  const fs::path src = dir_ / "same.eml";
  WriteFile(src, Stuffed(msg));
  ASSERT_GT(ZovPop3Source(kCh, src.c_str()), 0);
  // The same directory is passed for mail and attachments, which makes the two names collide.
  EXPECT_EQ(ZovGetEmailFile(kCh, 1, "m.txt", both.c_str(), both.c_str()), 0);
  ZovClose(kCh);
  const std::string email = ReadFile(both / "m.txt");
  EXPECT_NE(email.find("the text part"), std::string::npos) << email;
  EXPECT_EQ(email.find("attachment bytes"), std::string::npos) << email;
  // The attachment is not dropped: it is saved under the substitute name, which this line fixes as
  // expected behaviour.
  EXPECT_EQ(ReadFile(both / "NONAME.BIN"), "attachment bytes");
}

// A symbolic link planted in the attachment directory under the name a message will use:
// the saved part must not go through it to the file it points at.
TEST_F(Names, AttachmentNameThatIsASymlinkInTheDirectory) {
  const fs::path att = dir_ / "att", mail = dir_ / "mail";
  fs::create_directories(att);
  fs::create_directories(mail);
  const fs::path target = dir_ / "outside.txt";
  WriteFile(target, "precious");
  fs::create_symlink(target, att / "a.bin");
  const std::string msg = "From: <s@example.org>\r\nMIME-Version: 1.0\r\n"
                          "Content-Type: multipart/mixed; boundary=\"B1\"\r\n\r\n"
                          "--B1\r\nContent-Type: application/octet-stream; name=\"a.bin\"\r\n"
                          "Content-Transfer-Encoding: base64\r\n\r\n" + B64("attacker bytes") + "\r\n--B1--\r\n";
  const fs::path src = dir_ / "link.eml";
  WriteFile(src, Stuffed(msg));
  ASSERT_GT(ZovPop3Source(kCh, src.c_str()), 0);
  // The decode must still report success. Only the content of the link's target is checked
  // afterwards, so the test leaves open where the part itself ends up.
  EXPECT_EQ(ZovGetEmailFile(kCh, 1, "m.txt", mail.c_str(), att.c_str()), 0);
  ZovClose(kCh);
  const std::string outside = ReadFile(target);
  EXPECT_EQ(outside, "precious");
}

// ---- Oversized input ----

class Oversized : public Security {
 protected:
  int DecodeText(const std::string& message, std::string* email) {
    fs::create_directories(dir_ / "mail");
    fs::create_directories(dir_ / "att");
    const fs::path src = dir_ / "big.eml";
    // Written as it is: callers end the message with the line holding a single dot themselves,
    // where the other tests use Stuffed.
    WriteFile(src, message);
    EXPECT_GT(ZovPop3Source(kCh, src.c_str()), 0);
    const std::string mail = (dir_ / "mail").string(), att = (dir_ / "att").string();
    const auto t = std::chrono::steady_clock::now();
    const int r = ZovGetEmailFile(kCh, 1, "m.txt", mail.c_str(), att.c_str());
    // A generous bound that catches work growing much faster than the input, not a measure of
    // speed.
    EXPECT_LT(MsSince(t), 10000);
    ZovClose(kCh);
    EXPECT_TRUE(OpenUnder(dir_).empty());
    *email = ReadFile(dir_ / "mail" / "m.txt");
    return r;
  }
};

TEST_F(Oversized, HeaderLineOf100KB) {
  std::string email;
  const std::string msg = "From: <s@example.org>\r\nSubject: " + std::string(100 * 1024, 's') +
                          "\r\nTo: <r@example.org>\r\n\r\nbody after the long header\r\n.\r\n";
  EXPECT_EQ(DecodeText(msg, &email), 0);
  EXPECT_NE(email.find("body after the long header\r\n"), std::string::npos);
  // The header after the long one must survive, which shows that the decoder found the true end of
  // the line. Whether the subject is kept whole is not checked.
  EXPECT_NE(email.find("To: <r@example.org>"), std::string::npos);
}

TEST_F(Oversized, FoldedHeaderOf100KB) {
  // Each continuation adds 23 bytes, so the header consists of 4452 short folded lines: here the
  // joined value is large, not any single line.
  std::string folded = "Subject: start";
  while (folded.size() < 100 * 1024) folded += "\r\n continued words here";
  std::string email;
  const std::string msg = "From: <s@example.org>\r\n" + folded + "\r\nTo: <r@example.org>\r\n\r\nbody\r\n.\r\n";
  EXPECT_EQ(DecodeText(msg, &email), 0);
  EXPECT_NE(email.find("body\r\n"), std::string::npos);
}

TEST_F(Oversized, TenThousandBoundaries) {
  // Ten thousand parts under one boundary, and ten thousand nested multipart declarations.
  std::string parts = "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"P\"\r\n\r\n";
  for (int i = 0; i < 10000; ++i) parts += "--P\r\nContent-Type: text/plain\r\n\r\nline " + std::to_string(i) + "\r\n";
  parts += "--P--\r\n.\r\n";
  std::string email;
  EXPECT_EQ(DecodeText(parts, &email), 0);
  EXPECT_NE(email.find("line 9999\r\n"), std::string::npos);

  std::string nested = "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"N0\"\r\n\r\n";
  // Part i opens with boundary Ni and declares N(i+1), so each level lies inside the one before,
  // and none is ever closed. The input ends 10000 levels deep.
  for (int i = 0; i < 10000; ++i)
    nested += "--N" + std::to_string(i) + "\r\nContent-Type: multipart/mixed; boundary=\"N" + std::to_string(i + 1) +
              "\"\r\n\r\n";
  nested += "deep text\r\n.\r\n";
  EXPECT_EQ(DecodeText(nested, &email), 0);
  // Allows none or one: the decoder may stop descending and save the rest as one attachment, but
  // must not produce a file for each level.
  EXPECT_LT(ZovStatistics(kCh, ZOV_STAT_ATTACHMENTS_SAVED), 2);
}

TEST_F(Oversized, BodyLineOf1MB) {
  std::string email;
  const std::string msg = "From: <s@example.org>\r\n\r\n" + std::string(1024 * 1024, 'x') +
                          "\r\nline after\r\n.\r\n";
  EXPECT_EQ(DecodeText(msg, &email), 0);
  EXPECT_NE(email.find("line after\r\n"), std::string::npos);
  // At least and not exactly, because "example.org" in the header has an x too.
  EXPECT_GE(std::count(email.begin(), email.end(), 'x'), 1024 * 1024) << "a long body line is kept whole";
}

// A retrieval over the network whose message holds a line of 1 MB.
TEST_F(Oversized, RetrievedLineOf1MB) {
  fs::create_directories(dir_ / "mail");
  fs::create_directories(dir_ / "att");
  const std::string msg = "From: <s@example.org>\r\nSubject: big\r\n\r\n" + std::string(1024 * 1024, 'y') +
                          "\r\nline after\r\n";
  ScriptedServer server;
  server.SetTimeout(5000);
  server.Greet("+OK hi").On("USER", "+OK").On("PASS", "+OK").On("RETR", "+OK\r\n" + Stuffed(msg)).On("QUIT", "+OK");
  server.Start();
  ZovIntegerParam(kCh, ZOV_POP3_PORT, server.port());
  ASSERT_EQ(ZovPop3Connect(kCh, "127.0.0.1", kUser, kPassword), 0);
  const std::string mail = (dir_ / "mail").string(), att = (dir_ / "att").string();
  const auto t = std::chrono::steady_clock::now();
  EXPECT_EQ(ZovGetEmailFile(kCh, 1, "m.txt", mail.c_str(), att.c_str()), 0);
  EXPECT_LT(MsSince(t), 10000);
  EXPECT_GE(ZovClose(kCh), 0);
  server.Stop();
  EXPECT_TRUE(OpenUnder(dir_).empty());
  const std::string email = ReadFile(dir_ / "mail" / "m.txt");
  // An exact count works here, since the message has no other y: no byte of the line is lost or
  // doubled on its way through the receive buffers.
  EXPECT_EQ(std::count(email.begin(), email.end(), 'y'), 1024 * 1024);
  EXPECT_NE(email.find("line after\r\n"), std::string::npos);
}

TEST_F(Oversized, ServerReplyLineOf1MB) {
  const std::string huge(1024 * 1024, 'r');
  struct Case {
    const char* what;
    bool pop3;
    std::function<void(ScriptedServer&)> rules;
  };
  const std::vector<Case> cases = {
      {"SMTP greeting", false, [&](ScriptedServer& s) { s.Greet("220 " + huge).On("HELO", "250 ok"); }},
      {"SMTP HELO reply", false, [&](ScriptedServer& s) { s.Greet("220 ok").On("HELO", "250 " + huge); }},
      {"SMTP multi-line", false,
       [&](ScriptedServer& s) { s.Greet("220-" + huge + "\r\n220 ok").On("HELO", "250 ok"); }},
      {"SMTP 1 MB of continuation lines", false,
       [&](ScriptedServer& s) {
         // Lines of 15 bytes, 69906 of them: each is ordinary, and only the reply as a whole is
         // too large, so a limit on line length alone would not notice it.
         std::string many;
         while (many.size() < huge.size()) many += "250-continued\r\n";
         s.Greet("220 ok").On("HELO", many + "250 ok");
       }},
      {"POP3 greeting", true, [&](ScriptedServer& s) { s.Greet("+OK " + huge).On("USER", "+OK").On("PASS", "+OK"); }},
      {"POP3 PASS reply", true, [&](ScriptedServer& s) { s.Greet("+OK hi").On("USER", "+OK").On("PASS", "+OK " + huge); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServer server;
    server.SetTimeout(3000);
    c.rules(server);
    server.Start();
    const auto t = std::chrono::steady_clock::now();
    int r;
    if (c.pop3) {
      ZovIntegerParam(kCh, ZOV_POP3_PORT, server.port());
      r = ZovPop3Connect(kCh, "127.0.0.1", kUser, kPassword);
    } else {
      ZovIntegerParam(kCh, ZOV_SMTP_PORT, server.port());
      r = ZovSmtpConnect(kCh, "127.0.0.1", "Me <me@example.org>", nullptr);
    }
    EXPECT_LT(MsSince(t), kCallLimitMs);
    // Both outcomes are accepted, a connection or a refusal, as long as a refusal uses a
    // documented code and comes within the time limit.
    EXPECT_TRUE(r == 0 || Documented(r)) << r;
    std::printf("[ oversized ] %s: %d\n", c.what, r);
    // Abort suits both outcomes, since the channel may or may not hold a session at this point.
    ZovAbort(kCh);
    server.Stop();
    // The channel is still usable: a normal session follows.
    ScriptedServer next;
    next.SetTimeout(3000);
    next.Greet("220 ok").On("HELO", "250 ok");
    next.Start();
    ZovIntegerParam(kCh, ZOV_SMTP_PORT, next.port());
    EXPECT_EQ(ZovSmtpConnect(kCh, "127.0.0.1", "Me <me@example.org>", nullptr), 0);
    EXPECT_EQ(ZovClose(kCh), 0);
  }
}

}  // namespace
}  // namespace security
