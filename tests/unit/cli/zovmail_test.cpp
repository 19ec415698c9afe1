// Runs the built zovmail program against the scripted server and checks what a user sees:
// its output, its exit code, the files it stores and what reached the server.
//
// The program is found through $ZOVMAIL_BIN, else beside this test in the build tree
// (tests/../tools/zovmail/zovmail). Every run is bounded: the child is killed after 30 s.
// POSIX only (fork, ptys): a Windows build compiles this folder to an empty program.
#if !defined(_WIN32)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scripted_server.h"

namespace fs = std::filesystem;
using zov::test::ScriptedServer;

namespace {

// A set $ZOVMAIL_BIN wins as it stands. Otherwise the path comes from the test's own executable
// through /proc/self/exe: from /b/tests/zovmail_test, two parents up is /b, which gives
// /b/tools/zovmail/zovmail. If the link cannot be read, self is empty and the result is a relative
// path, which SetUp() then looks for. Give an absolute path in the variable, because the child
// changes directory before execv().
std::string ZovmailPath() {
  if (const char* env = std::getenv("ZOVMAIL_BIN")) return env;
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "tools" / "zovmail" / "zovmail").string();
}

// Reads in binary mode, so CRLF and NUL bytes arrive as stored. A file that is missing or cannot
// be opened gives an empty string, not an error. A check that some text is absent therefore needs
// a second check that the file has its expected content.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces an existing file. The stream is flushed and closed on return, so a child started next
// sees the whole content. Missing parent directories are not created; the caller has to make them
// first.
void WriteFile(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
}

struct RunResult {
  // The program's own exit status, or 128 plus the signal number if a signal ended it: a run
  // killed with SIGKILL (9) gives 137. The -1 stays only until Zovmail() has collected the child.
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Gives each test a fresh directory that serves the child as working directory and as HOME, and
// also holds its captured output. Relative file names in the arguments thus mean files in dir_.
// GoogleTest builds a new fixture object for each test, so stdinText_ starts empty every time.
class ZovmailTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so no test goes on without a program
  // or a directory.
  void SetUp() override {
    program_ = ZovmailPath();
    ASSERT_TRUE(fs::exists(program_)) << "zovmail not built at " << program_
                                      << " (set ZOVMAIL_BIN)";
    // mkdtemp() replaces the X characters in place, so the template has to be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/zovmail-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The overload with an error_code does not throw, so a directory that cannot be removed does
    // not fail the test.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Runs zovmail with `args` in its own session (so it has no terminal to prompt on), with
  // stdin from /dev/null, the environment's ZOVMAIL_* variables replaced by `env`. With
  // `pty` set, stdout is a pseudo-terminal whose output lands in RunResult::out. With `typed`
  // as well, the pseudo-terminal is the program's controlling terminal and stdin, and `typed`
  // is typed on it once a password prompt shows.
  RunResult Zovmail(const std::vector<std::string>& args,
              const std::map<std::string, std::string>& env = {}, bool pty = false,
              const std::string& typed = "") {
    RunResult r;
    // Output goes to files, not pipes, so the parent need not drain it while the child runs and
    // the child cannot block on a full pipe. The files are truncated at each start: a second run
    // in the same test replaces the output of the first, which lives on in its RunResult.
    const fs::path outPath = dir_ / "stdout", errPath = dir_ / "stderr", inPath = dir_ / "stdin";
    if (!stdinText_.empty()) WriteFile(inPath, stdinText_);
    int master = -1;
    std::string slaveName;
    if (pty) {
      // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process
      // itself.
      master = posix_openpt(O_RDWR | O_NOCTTY);
      EXPECT_GE(master, 0);
      grantpt(master);
      unlockpt(master);
      // ptsname() may return a static buffer, so the name is copied into a string, and this
      // happens before the fork so that the child has it too.
      slaveName = ptsname(master);
    }
    pid_t pid = fork();
    // The child must leave this branch through execv() or _exit(). Returning would run the rest of
    // the test a second time, and exit() would run the parent's exit handlers and flush its
    // buffered output again.
    if (pid == 0) {
      // A freshly forked child is not a process group leader, which setsid() requires. It has to
      // come before the terminal is opened: a session leader without a terminal is what can
      // acquire one by opening it.
      setsid();
      // Opened without O_NOCTTY after setsid(), the terminal becomes the controlling one.
      const int ttyFlags = typed.empty() ? (O_RDWR | O_NOCTTY) : O_RDWR;
      int out = pty ? open(slaveName.c_str(), ttyFlags)
                    : open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // `typed` takes precedence over stdinText_ and needs `pty` as well: without it this would
      // duplicate the write-only output file, and the parent would have no master to type on.
      int in = !typed.empty()    ? dup(out)
               : stdinText_.empty() ? open("/dev/null", O_RDONLY)
                                    : open(inPath.c_str(), O_RDONLY);
      // Standard error goes to its file even when a terminal is in use, so RunResult::err never
      // mixes with the terminal output in RunResult::out.
      int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      // The output paths above are opened before this step; from here on, relative names among the
      // arguments resolve inside dir_.
      if (chdir(dir_.c_str()) != 0) _exit(120);
      // Removes what the shell of the person running the tests may have set. `env` is applied
      // further down, after this and after HOME, so a test's own values win.
      for (const char* v : {"ZOVMAIL_PASSWORD", "ZOVMAIL_USER", "ZOVMAIL_SERVER", "ZOVMAIL_FROM"})
        unsetenv(v);
      // No account file of the user running the tests: the default one is looked for here.
      setenv("HOME", dir_.c_str(), 1);
      // With this variable gone and HOME set to dir_, the default account file is
      // dir_/.config/zovmail/config, the place that the default account test writes to.
      unsetenv("XDG_CONFIG_HOME");
      for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv;
      // execv() takes non-const pointers but does not change the strings, hence the casts. The
      // pointers lead into program_ and args, which outlive the call, and the list has to end with
      // a null pointer.
      argv.push_back(const_cast<char*>(program_.c_str()));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(program_.c_str(), argv.data());
      // Reached only if execv() failed. As in a shell, 127 says that the program could not be
      // started.
      _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    bool typedSent = false;
    // Each round drains the terminal before it asks whether the child has ended. A child blocked
    // on a full terminal buffer would never exit, so waiting without reading could run into the
    // deadline.
    for (;;) {
      if (master >= 0) {
        char buf[4096];
        // Without O_NONBLOCK the read would wait for output and the deadline below would not be
        // checked. The read loop now ends with -1 as soon as nothing is pending.
        fcntl(master, F_SETFL, O_NONBLOCK);
        ssize_t n;
        while ((n = read(master, buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
        // The search covers the output gathered so far, so a prompt split over two reads is still
        // found. The text is typed once and not before the prompt shows, because until then the
        // terminal may still be echoing its input.
        if (!typed.empty() && !typedSent && r.out.find("Password for ") != std::string::npos) {
          EXPECT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
          typedSent = true;
        }
      }
      // With WNOHANG the call returns 0 while the child is still running, and the child's pid once
      // it has ended and been collected.
      pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid) break;
      if (std::chrono::steady_clock::now() > deadline) {
        // After the kill, a blocking waitpid() collects the child and fills in status, so the exit
        // code below becomes 137 and no zombie is left behind.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "zovmail did not finish in 30 s";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (master >= 0) {
      // Picks up what the child wrote between the last read in the loop and its exit. The master
      // is still non-blocking from the loop, so this cannot hang.
      char buf[4096];
      ssize_t n;
      while ((n = read(master, buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
      close(master);
    } else {
      r.out = ReadFile(outPath);
    }
    r.err = ReadFile(errPath);
    // WEXITSTATUS is valid only for a normal exit, so a death by signal is mapped apart from it,
    // to 128 plus the signal number.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
  }

  // Splits at runs of white space, so a test can compare the columns of a table without depending
  // on their padding.
  static std::vector<std::string> Words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    std::string s;
    while (in >> s) w.push_back(s);
    return w;
  }

  // Compares whole lines exactly: "USER alice" does not match "USER alice2". It says nothing about
  // order or about how often the line occurs.
  static bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
    for (const auto& l : lines)
      if (l == line) return true;
    return false;
  }

  // POP3 rules up to a logged-in session (USER/PASS) and QUIT; CAPA lists no STLS.
  static void Pop3Login(ScriptedServer& s) {
    // The rules name just the command word, yet they answer lines with arguments such as "USER
    // alice". Commands that differ between tests, such as STAT or RETR, are added by the test
    // itself before it calls Start().
    s.Greet("+OK ready <1.2@test>")
        .On("CAPA", "+OK\r\nUSER\r\nUIDL\r\n.")
        .On("USER", "+OK")
        .On("PASS", "+OK logged in")
        .On("QUIT", "+OK bye");
  }

  // The port comes from the scripted server, and no server name is given, so zovmail falls back on
  // its default, 127.0.0.1. The timeout is in milliseconds. No password is among the arguments;
  // tests hand one over through the environment, usually with kPassword.
  std::vector<std::string> PopArgs(const std::string& cmd, const ScriptedServer& s) {
    return {cmd, "--port", std::to_string(s.port()), "--user", "alice", "--timeout", "5000"};
  }

  std::string program_;
  // Owned by the fixture: made in SetUp() and removed with its whole content in TearDown().
  fs::path dir_;
  std::string stdinText_;  // standard input of the next runs (empty: /dev/null)
};

// The space is deliberate test data: the checks expect "PASS s3cret pw", so a password cut at the
// first blank would be noticed.
const std::map<std::string, std::string> kPassword = {{"ZOVMAIL_PASSWORD", "s3cret pw"}};

// A MIME message with a text part and a Base64 attachment, as a POP3 server sends it.
std::string MimeMessage() {
  // No line here begins with a dot, so the text can follow "+OK" and be closed with ".\r\n"
  // without any dot stuffing. The 16 Base64 characters decode to the 11 bytes of kDataBin; change
  // the two together.
  return "From: <bob@test>\r\n"
         "Subject: report\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"XYZ\"\r\n"
         "\r\n"
         "--XYZ\r\n"
         "Content-Type: text/plain\r\n"
         "\r\n"
         "See the attachment.\r\n"
         "--XYZ\r\n"
         "Content-Type: application/octet-stream; name=\"data.bin\"\r\n"
         "Content-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=\"data.bin\"\r\n"
         "\r\n"
         "AAECAwQFBgcICf8=\r\n"
         "--XYZ--\r\n";
}
// The length is given explicitly because the data starts with a NUL byte; without it the
// constructor would stop there and yield an empty string.
const std::string kDataBin("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\xff", 11);

TEST_F(ZovmailTest, HelpForEveryCommandAndUsageErrors) {
  RunResult all = Zovmail({"--help"});
  EXPECT_EQ(all.exitCode, 0);
  for (const char* cmd : {"send", "verify", "count", "list", "top", "fetch", "delete", "decode",
                          "encode-base64", "decode-base64"}) {
    // The name is searched with two blanks before and one after it, so that a mention inside other
    // text, such as "base64" in a description, is not taken for the command's own entry.
    EXPECT_NE(all.out.find(std::string("  ") + cmd + " "), std::string::npos) << cmd;
    RunResult one = Zovmail({cmd, "--help"});
    EXPECT_EQ(one.exitCode, 0) << cmd;
    EXPECT_NE(one.out.find(std::string("Usage: zovmail ") + cmd), std::string::npos) << cmd;
  }
  // Exit code 2 stands for a usage error: an unknown command, an option that belongs to another
  // command, and a message number that is not a number all end this way.
  EXPECT_EQ(Zovmail({"frobnicate"}).exitCode, 2);
  EXPECT_EQ(Zovmail({"count", "--to", "x@y"}).exitCode, 2);  // an option of another command
  EXPECT_EQ(Zovmail({"fetch", "--user", "a", "zero"}).exitCode, 2);
  // A password on the command line is refused, and the error text has to point the user to the
  // environment variable instead.
  RunResult pw = Zovmail({"count", "--user", "alice", "--password", "secret"});
  EXPECT_EQ(pw.exitCode, 2);
  EXPECT_NE(pw.err.find("ZOVMAIL_PASSWORD"), std::string::npos);
}

// The session runs without the library's pacing (over a second of fixed pauses at its default
// step delay): a whole login, STAT and QUIT against a local server takes milliseconds.
TEST_F(ZovmailTest, CountTakesThePasswordFromTheEnvironment) {
  ScriptedServer s;
  Pop3Login(s);
  s.On("STAT", "+OK 3 1200");
  s.Start();
  // The measured time covers the start of the process and the polling in Zovmail() as well, not
  // just the session.
  const auto start = std::chrono::steady_clock::now();
  RunResult r = Zovmail(PopArgs("count", s), kPassword);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  ASSERT_TRUE(s.Wait());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // STAT answers with the number of messages and their total size; of "3 1200" just the first
  // number is printed.
  EXPECT_EQ(r.out, "3\n");
  EXPECT_TRUE(HasLine(s.Lines(), "USER alice"));
  EXPECT_TRUE(HasLine(s.Lines(), "PASS s3cret pw"));
  EXPECT_TRUE(HasLine(s.Lines(), "QUIT"));
}

TEST_F(ZovmailTest, PasswordPromptOnTheTerminalDoesNotEcho) {
  ScriptedServer s;
  Pop3Login(s);
  s.On("STAT", "+OK 1 10");
  s.Start();
  // No password is in the environment, so zovmail has to prompt. The newline in the typed text is
  // the Enter key and is not part of the password, as the PASS line below shows.
  RunResult r = Zovmail(PopArgs("count", s), {}, /*pty=*/true, "typed pw\n");
  ASSERT_TRUE(s.Wait());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("Password for alice: "), std::string::npos) << r.out;
  // Input and output share one pseudo-terminal, so with echo on the typed text would turn up in
  // r.out.
  EXPECT_EQ(r.out.find("typed pw"), std::string::npos) << r.out;  // echo was off
  EXPECT_TRUE(HasLine(s.Lines(), "PASS typed pw"));
}

TEST_F(ZovmailTest, WithoutPasswordOrTerminalNothingIsSent) {
  ScriptedServer s;  // bound but never started: a connection attempt would be refused
  RunResult r = Zovmail(PopArgs("count", s));
  // Exit code 3 stands for a local failure before any session. The same unstarted server with a
  // password gives 36 in ConnectFailureNamesTheSocketError, so the two codes tell whether a
  // connection was tried.
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_NE(r.err.find("ZOVMAIL_PASSWORD"), std::string::npos) << r.err;
  EXPECT_EQ(s.Sessions(), 0);
}

TEST_F(ZovmailTest, RefusedLoginExitsWithTheLibraryCodeAndTheServerText) {
  ScriptedServer s;
  s.Greet("+OK ready").On("USER", "+OK").On("PASS", "-ERR [AUTH] Authentication failed.");
  s.Start();
  RunResult r = Zovmail(PopArgs("count", s), kPassword);
  s.Stop();
  // Library errors become the exit code by their absolute value: the message that ends in "(code
  // -120)" goes with exit code 120, for example.
  EXPECT_EQ(r.exitCode, 63);  // ZOV_POP3_ERROR
  EXPECT_NE(r.err.find("POP3 returned error. -ERR [AUTH] Authentication failed."),
            std::string::npos)
      << r.err;
}

TEST_F(ZovmailTest, ConnectFailureNamesTheSocketError) {
  // The port is bound but nobody listens on it, so TCP refuses the connection at once. The
  // password is supplied so that the run gets as far as connecting.
  ScriptedServer s;  // never listening
  RunResult r = Zovmail(PopArgs("count", s), kPassword);
  EXPECT_EQ(r.exitCode, 36) << r.err;  // ZOV_CONNECT_ERROR
  EXPECT_NE(r.err.find("Connection refused by remote host."), std::string::npos) << r.err;
}

TEST_F(ZovmailTest, ListShowsSizesAndUids) {
  ScriptedServer s;
  Pop3Login(s);
  // A row joins two sources: the size comes from a LIST for that message, the identifier from the
  // single UIDL answer. Message 1 thus gives 1, 120 and uid-aaa.
  s.On("STAT", "+OK 2 300")
      .On("UIDL", "+OK\r\n1 uid-aaa\r\n2 uid-bbb\r\n.\r\n")
      .On("LIST 1", "+OK 1 120")
      .On("LIST 2", "+OK 2 180");
  s.Start();
  RunResult r = Zovmail(PopArgs("list", s), kPassword);
  ASSERT_TRUE(s.Wait());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::istringstream in(r.out);
  std::string line;
  std::vector<std::vector<std::string>> rows;
  while (std::getline(in, line)) rows.push_back(Words(line));
  // An ASSERT, because the lines below index rows 0 and 1.
  ASSERT_EQ(rows.size(), 2u) << r.out;
  EXPECT_EQ(rows[0], (std::vector<std::string>{"1", "120", "uid-aaa"}));
  EXPECT_EQ(rows[1], (std::vector<std::string>{"2", "180", "uid-bbb"}));
}

TEST_F(ZovmailTest, TopPrintsTheLinesWithoutTheStatusLine) {
  ScriptedServer s;
  Pop3Login(s);
  s.On("LIST 4", "+OK 4 100")
      .On("TOP 4 1", "+OK top follows\r\nSubject: hi\r\n\r\nfirst line\r\n..dotted\r\n.\r\n");
  s.Start();
  std::vector<std::string> args = PopArgs("top", s);
  args.insert(args.end(), {"4", "1"});
  RunResult r = Zovmail(args, kPassword);
  ASSERT_TRUE(s.Wait());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The status line and the closing dot are gone, and the stuffed "..dotted" is back to ".dotted".
  // The server sends two body lines although one was asked for, and both are printed: the output
  // is what the server sent.
  EXPECT_EQ(r.out, "Subject: hi\r\n\r\nfirst line\r\n.dotted\r\n");
}

TEST_F(ZovmailTest, FetchStoresTheMessageAndDecodesAttachments) {
  ScriptedServer s;
  Pop3Login(s);
  s.On("LIST 1", "+OK 1 500").On("RETR 1", "+OK\r\n" + MimeMessage() + ".\r\n");
  s.Start();
  std::vector<std::string> args = PopArgs("fetch", s);
  // Neither "mail" nor "files" exists beforehand, so the checks below also show that zovmail
  // creates both directories.
  args.insert(args.end(), {"1", "--dir", "mail", "--attach-dir", "files", "--log", "z.log"});
  RunResult r = Zovmail(args, kPassword);
  ASSERT_TRUE(s.Wait());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::string stored = ReadFile(dir_ / "mail" / "message-1.txt");
  EXPECT_NE(stored.find("See the attachment."), std::string::npos) << stored;
  // The Base64 text must be gone from the stored message, since the attachment was decoded into a
  // file of its own.
  EXPECT_EQ(stored.find("AAECAwQFBgcICf8="), std::string::npos);
  EXPECT_EQ(ReadFile(dir_ / "files" / "data.bin"), kDataBin);
  EXPECT_NE(r.out.find("message stored in mail/message-1.txt"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 attachment in files:"), std::string::npos) << r.out;
  // Takes the line of the attachment table from the file name to the line end. The size shown is
  // that of the decoded data, 11 bytes, not of its 16 Base64 characters.
  const auto row = r.out.substr(r.out.find("data.bin"));
  EXPECT_EQ(Words(row.substr(0, row.find('\n'))),
            (std::vector<std::string>{"data.bin", "11", "bytes", "application/octet-stream"}));
  // Output to a file carries no progress line.
  EXPECT_EQ(r.out.find('\r'), std::string::npos);
  // The log has the traffic, but never the password.
  const std::string log = ReadFile(dir_ / "z.log");
  EXPECT_NE(log.find("PASS ****"), std::string::npos);
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
}

TEST_F(ZovmailTest, FetchUndecodedAndWithARawCopy) {
  for (const char* mode : {"--undecoded", "--raw"}) {
    ScriptedServer s;
    Pop3Login(s);
    s.On("LIST 1", "+OK 1 500").On("RETR 1", "+OK\r\n" + MimeMessage() + ".\r\n");
    s.Start();
    std::vector<std::string> args = PopArgs("fetch", s);
    // `mode + 2` skips the two dashes, giving the directories "undecoded" and "raw". Separate
    // directories keep files of the first run from satisfying the checks on the second.
    args.insert(args.end(), {"1", "--dir", mode + 2, mode});
    RunResult r = Zovmail(args, kPassword);
    ASSERT_TRUE(s.Wait());
    EXPECT_EQ(r.exitCode, 0) << mode << r.err;
    const fs::path d = dir_ / (mode + 2);
    const std::string stored = ReadFile(d / "message-1.txt");
    if (std::string(mode) == "--undecoded") {
      EXPECT_NE(stored.find("AAECAwQFBgcICf8="), std::string::npos) << stored;  // as received
      EXPECT_FALSE(fs::exists(d / "data.bin"));
      EXPECT_NE(r.out.find("no attachments"), std::string::npos) << r.out;
    } else {
      // Without --attach-dir the attachment lands beside the message.
      EXPECT_EQ(ReadFile(d / "data.bin"), kDataBin);
      // The raw copy bears the message's file name with an R in front. It holds neither the "+OK"
      // line nor the closing dot.
      EXPECT_EQ(ReadFile(d / "Rmessage-1.txt"), MimeMessage());  // the raw copy, byte for byte
    }
  }
}

TEST_F(ZovmailTest, MissingMessageIsReportedWithoutWaiting) {
  // TOP and RETR answers are read as message text; zovmail asks LIST first so that a missing
  // message is reported at once instead of after the read timeout.
  for (const char* cmd : {"fetch", "top"}) {
    ScriptedServer s;
    Pop3Login(s);
    s.On("LIST", "-ERR There's no message 9.");
    s.Start();
    std::vector<std::string> args = PopArgs(cmd, s);
    args.push_back("9");
    const auto t0 = std::chrono::steady_clock::now();
    RunResult r = Zovmail(args, kPassword);
    ASSERT_TRUE(s.Wait());
    // The limit has to stay below the 5000 ms timeout from PopArgs(); otherwise a run that waited
    // for the read timeout would pass too.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(4)) << cmd;
    EXPECT_EQ(r.exitCode, 64) << cmd << r.err;  // ZOV_NO_SUCH_MESSAGE
    EXPECT_NE(r.err.find("-ERR There's no message 9."), std::string::npos) << r.err;
    for (const auto& line : s.Lines()) {
      // rfind() with position 0 can match only at the start of the line, so it serves as a prefix
      // test; 0 would mean that the line begins with the command.
      EXPECT_NE(line.rfind("RETR", 0), 0u) << cmd;
      EXPECT_NE(line.rfind("TOP", 0), 0u) << cmd;
    }
    EXPECT_FALSE(fs::exists(dir_ / "message-9.txt"));
  }
}

TEST_F(ZovmailTest, ProgressLineOnATerminal) {
  // The message arrives in slow pieces so that the progress line has time to show.
  std::string message = "+OK\r\nSubject: slow\r\n\r\n";
  for (int i = 0; i < 40; ++i) message += "line " + std::to_string(i) + " of the slow body\r\n";
  message += ".\r\n";
  ScriptedServer s;
  // A fixed sequence of expected lines and replies instead of On() rules, so the order of the
  // commands is part of the test. The LIST answer gives the full length of the scripted text, 1055
  // bytes with its status line and closing dot, which lets zovmail show a share of the total.
  s.SendLine("+OK ready")
      .ExpectLine("CAPA").SendLine("+OK\r\nUSER\r\n.")
      .ExpectLine("USER").SendLine("+OK")
      .ExpectLine("PASS").SendLine("+OK")
      .ExpectLine("LIST 1").SendLine("+OK 1 " + std::to_string(message.size()))
      .ExpectLine("RETR 1").SendSlowly(message, 100, 60)
      .ExpectLine("QUIT").SendLine("+OK bye");
  s.Start();
  std::vector<std::string> args = PopArgs("fetch", s);
  args.push_back("1");
  RunResult r = Zovmail(args, kPassword, /*pty=*/true);
  ASSERT_TRUE(s.Wait());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("\rreceiving: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("bytes ("), std::string::npos) << r.out;  // a share of the known size
  // Without --dir the message goes to the current directory, shown as "./".
  EXPECT_NE(r.out.find("message stored in ./message-1.txt"), std::string::npos) << r.out;
  EXPECT_TRUE(s.Errors().empty());
}

TEST_F(ZovmailTest, DeleteSendsDeleForEachAndQuits) {
  ScriptedServer s;
  Pop3Login(s);
  // One rule answers both DELE commands, since it matches on the command word.
  s.On("DELE", "+OK marked");
  s.Start();
  std::vector<std::string> args = PopArgs("delete", s);
  args.insert(args.end(), {"2", "5"});
  RunResult r = Zovmail(args, kPassword);
  ASSERT_TRUE(s.Wait());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(HasLine(s.Lines(), "DELE 2"));
  EXPECT_TRUE(HasLine(s.Lines(), "DELE 5"));
  // POP3 servers remove marked messages when the session ends with QUIT, so it has to be the last
  // line; without it nothing would be deleted.
  EXPECT_EQ(s.Lines().back(), "QUIT");
  EXPECT_EQ(r.out, "deleted message 2\ndeleted message 5\n");
}

TEST_F(ZovmailTest, RefusedDeleteEndsWithoutQuit) {
  ScriptedServer s;
  Pop3Login(s);
  s.On("DELE", "-ERR no such message");
  s.Start();
  std::vector<std::string> args = PopArgs("delete", s);
  args.push_back("9");
  RunResult r = Zovmail(args, kPassword);
  // The script gets up to three seconds to end by itself, and the result is not checked because no
  // QUIT is expected. Stop() then ends the server before its lines are examined.
  s.Wait(3000);
  s.Stop();
  EXPECT_EQ(r.exitCode, 63) << r.err;
  EXPECT_NE(r.err.find("-ERR no such message"), std::string::npos) << r.err;
  EXPECT_FALSE(HasLine(s.Lines(), "QUIT"));  // without QUIT the server deletes nothing
}

// Adds the SMTP side to the base fixture. Smtp() leaves out a rule for RCPT on purpose of the
// callers: each test decides there whether recipients are accepted or refused.
class ZovmailSendTest : public ZovmailTest {
 protected:
  // A server without STARTTLS: zovmail's default (--tls auto) asks with EHLO and goes on in
  // clear.
  static void Smtp(ScriptedServer& s) {
    // The EHLO reply lists no STARTTLS and no AUTH, which makes the session plain and without
    // login. The HELO rule serves runs with --tls off, which do not send EHLO.
    s.Greet("220 test ready")
        .On("EHLO", "250-test\r\n250 8BITMIME")
        .On("HELO", "250 hello")
        .On("MAIL", "250 sender ok")
        .On("DATA", "354 go ahead")
        .OnDataEnd("250 queued");
  }
  // The subject must stay the last element: SendsUtf8SubjectNamesAndFileNames replaces it through
  // args.back().
  std::vector<std::string> SendArgs(const ScriptedServer& s) {
    return {"send", "--port", std::to_string(s.port()), "--timeout", "5000",
            "--from", "Alice <alice@test>", "--to", "bob@test", "--subject", "Hi there"};
  }
};

TEST_F(ZovmailSendTest, SendsTextWithAttachment) {
  WriteFile(dir_ / "data.bin", kDataBin);
  ScriptedServer s;
  Smtp(s);
  s.On("RCPT", "250 ok");
  s.Start();
  std::vector<std::string> args = SendArgs(s);
  args.insert(args.end(), {"--cc", "carol@test", "--text", "Hello Bob", "--attach", "data.bin"});
  RunResult r = Zovmail(args);
  ASSERT_TRUE(s.Wait());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The To and the Cc recipient are counted together, and each gets its own RCPT line below.
  EXPECT_NE(r.out.find("message sent to 2 recipients"), std::string::npos) << r.out;
  EXPECT_TRUE(HasLine(s.Lines(), "EHLO test"));
  // The server offered no STARTTLS: the message went in clear, and the user is told.
  EXPECT_NE(r.err.find("warning: 127.0.0.1 offers no TLS: the session goes in clear"), std::string::npos)
      << r.err;
  // The envelope carries the bare address; the display name "Alice" from --from is left out of it.
  EXPECT_TRUE(HasLine(s.Lines(), "MAIL FROM:<alice@test>"));
  EXPECT_TRUE(HasLine(s.Lines(), "RCPT TO:<bob@test>"));
  EXPECT_TRUE(HasLine(s.Lines(), "RCPT TO:<carol@test>"));
  // An ASSERT, because element 0 is read next.
  ASSERT_EQ(s.DataBlocks().size(), 1u);
  const std::string data = s.DataBlocks()[0];
  EXPECT_NE(data.find("Subject: Hi there\r\n"), std::string::npos);
  EXPECT_NE(data.find("Hello Bob"), std::string::npos);
  EXPECT_NE(data.find("AAECAwQFBgcICf8="), std::string::npos) << data;
}

TEST_F(ZovmailSendTest, HtmlWithAlternativeTextAndInlineImage) {
  WriteFile(dir_ / "page.html", "<html><body><p>Hi <img src=\"cid:logo.gif\"></p></body></html>");
  // The content is no real image, and zovmail sends it all the same. The Base64 checked below is
  // that of these 17 bytes.
  WriteFile(dir_ / "logo.gif", "GIF89a-not-really");
  ScriptedServer s;
  Smtp(s);
  s.On("RCPT", "250 ok");
  s.Start();
  std::vector<std::string> args = SendArgs(s);
  args.insert(args.end(), {"--html-file", "page.html", "--alt", "Hi (plain)", "--image", "logo.gif"});
  RunResult r = Zovmail(args);
  ASSERT_TRUE(s.Wait());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(s.DataBlocks().size(), 1u);
  const std::string data = s.DataBlocks()[0];
  EXPECT_NE(data.find("text/html"), std::string::npos);
  EXPECT_NE(data.find("Hi (plain)"), std::string::npos);
  // The link has to arrive unchanged, as it names the image part. An equals sign written as "=3D"
  // by quoted-printable encoding would fail this check.
  EXPECT_NE(data.find("<img src=\"cid:logo.gif\">"), std::string::npos);
  EXPECT_NE(data.find("R0lGODlhLW5vdC1yZWFsbHk="), std::string::npos) << data;  // logo.gif
}

TEST_F(ZovmailSendTest, BodyFromStandardInputIsTakenAsText) {
  // A body that starts with the library's file marker must still go out as text.
  stdinText_ = "@not-a-file\r\nsecond line\r\n.dot line\r\n";
  ScriptedServer s;
  Smtp(s);
  s.On("RCPT", "250 ok");
  s.Start();
  std::vector<std::string> args = SendArgs(s);
  // "-" makes zovmail read the body from standard input, which Zovmail() connects to the file
  // written from stdinText_.
  args.insert(args.end(), {"--text-file", "-"});
  RunResult r = Zovmail(args);
  ASSERT_TRUE(s.Wait());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(s.DataBlocks().size(), 1u);
  const std::string data = s.DataBlocks()[0];
  // The data block holds the message as it crossed the wire, so the line ".dot line" appears with
  // its dot doubled.
  EXPECT_NE(data.find("\r\n@not-a-file\r\nsecond line\r\n..dot line\r\n"), std::string::npos)
      << data;
}

TEST_F(ZovmailSendTest, RefusedRecipientExitsWith49AndTheReply) {
  ScriptedServer s;
  Smtp(s);
  s.On("RCPT", "550 5.1.1 no such user");
  s.Start();
  std::vector<std::string> args = SendArgs(s);
  args.insert(args.end(), {"--text", "x"});
  RunResult r = Zovmail(args);
  s.Stop();
  EXPECT_EQ(r.exitCode, 49);
  EXPECT_NE(r.err.find("SMTP returned error. 550 5.1.1 no such user"), std::string::npos)
      << r.err;
  // With its one recipient refused, the run must stop before any message text is sent.
  EXPECT_TRUE(s.DataBlocks().empty());
}

TEST_F(ZovmailSendTest, LoginWithUserUsesEhloAndThePasswordFromTheEnvironment) {
  ScriptedServer s;
  // Smtp() is not used here because its EHLO reply offers no AUTH, which a login needs.
  s.Greet("220 test ready")
      .On("EHLO", "250-test\r\n250 AUTH PLAIN")
      .On("AUTH", "235 ok")
      .On("MAIL", "250 ok")
      .On("RCPT", "250 ok")
      .On("DATA", "354 go");
  s.Start();
  std::vector<std::string> args = SendArgs(s);
  args.insert(args.end(), {"--user", "bob", "--text", "x"});
  RunResult r = Zovmail(args, {{"ZOVMAIL_PASSWORD", "pw"}});
  ASSERT_TRUE(s.Wait());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(HasLine(s.Lines(), "EHLO test"));
  EXPECT_TRUE(HasLine(s.Lines(), "AUTH PLAIN Ym9iAGJvYgBwdw=="));  // "bob\0bob\0pw"
}

TEST_F(ZovmailSendTest, OAuthTokenFromTheEnvironmentOrACommandNeverFromTheCommandLine) {
  // "user=bob\1auth=Bearer tok-123\1\1"
  const std::string xoauth2 = "AUTH XOAUTH2 dXNlcj1ib2IBYXV0aD1CZWFyZXIgdG9rLTEyMwEB";
  // `extra` holds the options that name the token's source, `env` the variables the run needs for
  // them. The second case prints a final newline, which must not end up in the token: both cases
  // expect the same AUTH line.
  struct Case { std::vector<std::string> extra; std::map<std::string, std::string> env; };
  const Case cases[] = {
      {{"--oauth-token-env", "MY_TOKEN"}, {{"MY_TOKEN", "tok-123"}}},
      {{"--oauth-token-command", "printf 'tok-123\\n'"}, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.extra[0]);
    ScriptedServer s;
    s.Greet("220 test ready")
        .On("EHLO", "250-test\r\n250 AUTH PLAIN XOAUTH2")
        .On("AUTH", "235 ok")
        .On("MAIL", "250 ok")
        .On("RCPT", "250 ok")
        .On("DATA", "354 go");
    s.Start();
    std::vector<std::string> args = SendArgs(s);
    args.insert(args.end(), {"--user", "bob", "--text", "x", "--log", "mail.log"});
    args.insert(args.end(), k.extra.begin(), k.extra.end());
    RunResult r = Zovmail(args, k.env);
    ASSERT_TRUE(s.Wait());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(HasLine(s.Lines(), xoauth2));
    const std::string log = ReadFile(dir_ / "mail.log");
    // The log must show that the login took place, yet hold the token neither in clear nor in its
    // Base64 form; the next two checks cover both.
    EXPECT_NE(log.find("S: AUTH XOAUTH2 ****"), std::string::npos);
    EXPECT_EQ(log.find("tok-123"), std::string::npos);
    EXPECT_EQ(log.find("dXNlcj1ib2IBYXV0aD1CZWFyZXIgdG9rLTEyMwEB"), std::string::npos);
  }
  ScriptedServer never;  // not started: nothing may connect
  std::vector<std::string> args = SendArgs(never);
  args.insert(args.end(), {"--user", "bob", "--text", "x"});
  // A token source that yields nothing is a local failure with exit code 3: first a command that
  // fails, then a variable that is not set.
  std::vector<std::string> failing = args;
  failing.insert(failing.end(), {"--oauth-token-command", "exit 3"});
  EXPECT_EQ(Zovmail(failing).exitCode, 3);
  std::vector<std::string> unset = args;
  unset.insert(unset.end(), {"--oauth-token-env", "NO_SUCH_VARIABLE_HERE"});
  EXPECT_EQ(Zovmail(unset).exitCode, 3);
  // These are usage errors, exit code 2: XOAUTH2 demanded with just a password at hand, a
  // mechanism name zovmail does not accept, and a token written on the command line itself.
  std::vector<std::string> oauthOnly = args;
  oauthOnly.insert(oauthOnly.end(), {"--auth", "xoauth2"});
  EXPECT_EQ(Zovmail(oauthOnly, {{"ZOVMAIL_PASSWORD", "pw"}}).exitCode, 2);
  std::vector<std::string> unknown = args;
  unknown.insert(unknown.end(), {"--auth", "scram-sha-1"});
  EXPECT_EQ(Zovmail(unknown, {{"ZOVMAIL_PASSWORD", "pw"}}).exitCode, 2);
  EXPECT_EQ(Zovmail({"count", "--user", "a", "--oauth-token", "tok"}).exitCode, 2);
  EXPECT_EQ(never.Sessions(), 0);
}

TEST_F(ZovmailTest, PopCommandsLogInWithAuthWhenAsked) {
  // --auth makes count, list and fetch log in with AUTH (here PLAIN) instead of USER/PASS.
  ScriptedServer s;
  s.Greet("+OK ready")
      .On("CAPA", "+OK\r\nUSER\r\nSASL PLAIN SCRAM-SHA-256\r\n.")
      .On("AUTH PLAIN", "+OK logged in")
      .On("STAT", "+OK 4 100")
      .On("QUIT", "+OK bye");
  s.Start();
  std::vector<std::string> args = PopArgs("count", s);
  // The list limits what may be used. The server offers PLAIN and SCRAM-SHA-256, the user allows
  // PLAIN and LOGIN, so PLAIN is the one mechanism left.
  args.insert(args.end(), {"--auth", "plain,login"});
  RunResult r = Zovmail(args, kPassword);
  ASSERT_TRUE(s.Wait());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "4\n");
  EXPECT_TRUE(HasLine(s.Lines(), "AUTH PLAIN YWxpY2UAYWxpY2UAczNjcmV0IHB3"));  // alice\0alice\0s3cret pw
  for (const std::string& l : s.Lines()) EXPECT_NE(l.rfind("USER", 0), 0u) << l;
}

TEST_F(ZovmailSendTest, MissingAttachmentIsALocalError) {
  ScriptedServer s;
  std::vector<std::string> args = SendArgs(s);
  args.insert(args.end(), {"--text", "x", "--attach", "nothere.pdf"});
  RunResult r = Zovmail(args);
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_NE(r.err.find("nothere.pdf"), std::string::npos);
  // The attachment is checked before connecting, so the server sees no session at all.
  EXPECT_EQ(s.Sessions(), 0);
}

TEST_F(ZovmailSendTest, TlsOffKeepsThePlainSessionAndWarnsOfNothing) {
  ScriptedServer s;
  Smtp(s);
  s.On("RCPT", "250 ok");
  s.Start();
  std::vector<std::string> args = SendArgs(s);
  args.insert(args.end(), {"--text", "x", "--tls", "off"});
  RunResult r = Zovmail(args);
  ASSERT_TRUE(s.Wait());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // HELO brings no list of extensions, so it is used when TLS is off. The warning about a session
  // in clear is absent too, since the user asked for it.
  EXPECT_EQ(s.Lines().front(), "HELO test");  // the session as it was before TLS
  EXPECT_EQ(r.err, "");

  ScriptedServer p;
  Pop3Login(p);
  p.On("STAT", "+OK 0 0");
  p.Start();
  std::vector<std::string> pop = PopArgs("count", p);
  pop.insert(pop.end(), {"--tls", "off"});
  RunResult c = Zovmail(pop, kPassword);
  ASSERT_TRUE(p.Wait());
  EXPECT_EQ(c.exitCode, 0) << c.err;
  EXPECT_EQ(p.Lines().front(), "USER alice");  // no CAPA
  EXPECT_EQ(c.err, "");
}

TEST_F(ZovmailSendTest, RequiredTlsWithoutAnOfferSendsNoEnvelope) {
  ScriptedServer s;
  Smtp(s);
  s.On("RCPT", "250 ok");
  s.Start();
  std::vector<std::string> args = SendArgs(s);
  args.insert(args.end(), {"--text", "x", "--tls", "required"});
  RunResult r = Zovmail(args);
  // The session breaks off before the script is through, so the result of Wait() is not checked,
  // and Stop() ends the server.
  s.Wait(3000);
  s.Stop();
  // The library's code -120 becomes exit code 120. No MAIL line may have been sent, so neither
  // sender nor recipients leave the machine in clear.
  EXPECT_EQ(r.exitCode, 120) << r.err;
  EXPECT_NE(r.err.find("Server does not offer TLS. (code -120)"), std::string::npos) << r.err;
  for (const auto& line : s.Lines()) EXPECT_NE(line.rfind("MAIL", 0), 0u) << line;

  ScriptedServer p;
  Pop3Login(p);
  p.Start();
  std::vector<std::string> pop = PopArgs("count", p);
  pop.insert(pop.end(), {"--tls", "required"});
  RunResult c = Zovmail(pop, kPassword);
  p.Wait(3000);
  p.Stop();
  EXPECT_EQ(c.exitCode, 120) << c.err;
  // The POP3 counterpart: the login must not start either, or the user name would be sent without
  // TLS.
  EXPECT_FALSE(HasLine(p.Lines(), "USER alice"));
}

TEST_F(ZovmailTest, TlsOptionsThatCannotWorkAreUsageErrors) {
  // In order: an unknown mode; a CA file, then --insecure, together with TLS switched off;
  // --insecure beside a CA file, which contradict each other; a minimum version that is not
  // accepted; and a TLS option on a command that opens no connection.
  const std::vector<std::vector<std::string>> bad = {
      {"count", "--user", "a", "--tls", "sometimes"},
      {"count", "--user", "a", "--tls", "off", "--ca-file", "ca.pem"},
      {"count", "--user", "a", "--tls", "off", "--insecure"},
      {"count", "--user", "a", "--insecure", "--ca-file", "ca.pem"},
      {"count", "--user", "a", "--tls-min", "1.1"},
      {"encode-base64", "--tls", "auto"},
  };
  for (const auto& args : bad) {
    RunResult r = Zovmail(args, kPassword);
    std::string line;
    for (const auto& a : args) line += a + " ";
    EXPECT_EQ(r.exitCode, 2) << line << r.err;
  }
  // The options themselves are in order here but the file is missing, hence the local failure code
  // 3 instead of the usage code 2.
  RunResult missing = Zovmail({"count", "--user", "a", "--ca-file", "nothere.pem"}, kPassword);
  EXPECT_EQ(missing.exitCode, 3) << missing.err;
  EXPECT_NE(missing.err.find("nothere.pem"), std::string::npos) << missing.err;
}

TEST_F(ZovmailTest, AutoTakesImplicitTlsOnPorts465And995Only) {
  // Nothing listens on these ports of 127.0.0.1 (the connect is refused); the log tells which
  // TLS mode the session was set to.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"count", "--port", "995"}, "*** ZovIntegerParam(0,3001,3)"},
      {{"count", "--port", "1"}, "*** ZovIntegerParam(0,3001,1)"},
      {{"send", "--from", "a@b", "--to", "c@d", "--port", "465"}, "*** ZovIntegerParam(0,3001,3)"},
      {{"send", "--from", "a@b", "--to", "c@d"}, "*** ZovIntegerParam(0,3001,1)"},
      {{"count", "--port", "995", "--tls", "starttls"}, "*** ZovIntegerParam(0,3001,1)"},
      {{"send", "--from", "a@b", "--to", "c@d", "--tls", "implicit"}, "*** ZovIntegerParam(0,3001,3)"},
  };
  // The last number in the expected log line is the mode: 3 for implicit TLS, 1 for starting in
  // clear and asking for STARTTLS or STLS. In auto mode the port decides; the last two cases show
  // that an explicit --tls overrides it.
  for (const auto& [args, want] : cases) {
    std::vector<std::string> a = args;
    a.insert(a.end(), {"--user", "alice", "--log", "t.log", "--timeout", "2000"});
    // A send needs a body as well, or the run would not get as far as the session.
    if (a[0] == "send") a.insert(a.end(), {"--text", "x"});
    RunResult r = Zovmail(a, kPassword);
    EXPECT_NE(r.exitCode, 0);
    EXPECT_NE(ReadFile(dir_ / "t.log").find(want), std::string::npos) << a[2] << " " << want;
  }
}

// With the real servers of the test run (tests/peers/peers.sh up): STARTTLS, STLS and
// implicit TLS verified against the run's CA, the system store's refusal, --insecure.
TEST_F(ZovmailTest, RealServersOverTls) {
  const char* ca = std::getenv("ZOV_TLS_CA");
  const char* smtp = std::getenv("ZOV_SMTP_AIO_PORT");
  const char* pop3s = std::getenv("ZOV_POP3S_PORT");
  const char* spool = std::getenv("ZOV_AIO_SPOOL");
  // GTEST_SKIP() returns from the test, so the pointers are known to be set from here on.
  if (!ca || !smtp || !pop3s || !spool) GTEST_SKIP() << "the TLS peers are not running (peers.env)";
  WriteFile(dir_ / "data.bin", kDataBin);
  // The process id tells this run's message apart from those that earlier runs left in the spool.
  const std::string subject = "zovmail over TLS " + std::to_string(getpid());
  // To dave, whose mailbox no other test counts (this test runs beside the mailbox tests).
  RunResult sent = Zovmail({"send", "--port", smtp, "--from", "alice@localhost", "--to", "dave@localhost",
                            "--subject", subject, "--text", "x", "--attach", "data.bin", "--user", "alice",
                            "--ca-file", ca},
                           {{"ZOVMAIL_PASSWORD", "secret1"}});
  EXPECT_EQ(sent.exitCode, 0) << sent.err;
  EXPECT_EQ(sent.err, "");  // STARTTLS, verified: no warning
  bool stored = false;
  for (const auto& e : fs::directory_iterator(spool)) {
    // Looks through the spooled messages for the one with this subject. The .json file with the
    // same base name records the session, and both the use of TLS and the login must show in it.
    if (e.path().extension() != ".eml" || ReadFile(e.path()).find(subject) == std::string::npos) continue;
    fs::path meta = e.path();
    std::string json = ReadFile(meta.replace_extension(".json"));
    stored = json.find("\"tls\": true") != std::string::npos &&
             json.find("\"auth_user\": \"alice\"") != std::string::npos;
  }
  EXPECT_TRUE(stored) << "no spooled message over TLS with the subject " << subject;

  const std::map<std::string, std::string> dave = {{"ZOVMAIL_PASSWORD", "secret4"}};
  RunResult count = Zovmail({"count", "--port", pop3s, "--tls", "implicit", "--user", "dave", "--ca-file", ca}, dave);
  EXPECT_EQ(count.exitCode, 0) << count.err;
  EXPECT_EQ(count.err, "");
  // At least one, not exactly one: the message just sent is there, but older ones may be as well.
  EXPECT_GE(std::atoi(count.out.c_str()), 1) << count.out;

  // Without --ca-file the system's store is used, which does not know the test run's CA. The
  // handshake must therefore fail, with the library's code -123 as exit code 123.
  RunResult refused = Zovmail({"count", "--port", pop3s, "--tls", "implicit", "--user", "dave"}, dave);
  EXPECT_EQ(refused.exitCode, 123) << refused.err;
  EXPECT_NE(refused.err.find("Server certificate is not trusted. (code -123)"), std::string::npos) << refused.err;

  // The same connection succeeds when checking is switched off, but the user has to be warned
  // about it.
  RunResult insecure = Zovmail({"count", "--port", pop3s, "--tls", "implicit", "--user", "dave", "--insecure"}, dave);
  EXPECT_EQ(insecure.exitCode, 0) << insecure.err;
  EXPECT_NE(insecure.err.find("warning: --insecure"), std::string::npos) << insecure.err;
}

TEST_F(ZovmailTest, VerifyChecksTheFormatLocally) {
  // With --local no server is involved, so none is set up; a bare address and one with a display
  // name are both accepted.
  RunResult good = Zovmail({"verify", "--local", "alice@test", "Bob <bob@test>"});
  EXPECT_EQ(good.exitCode, 0) << good.err;
  EXPECT_NE(good.out.find("alice@test: well-formed"), std::string::npos);
  RunResult bad = Zovmail({"verify", "--local", "a@b@c"});
  EXPECT_EQ(bad.exitCode, 53);  // ZOV_TOO_MANY_AT
  EXPECT_NE(bad.err.find("Too many '@' symbols in email address."), std::string::npos) << bad.err;
}

TEST_F(ZovmailTest, VerifyAsksTheServer) {
  for (const char* answer : {"250 alice@test", "252 cannot verify"}) {
    ScriptedServer s;
    s.Greet("220 hi").On("EHLO", "250 ok").On("VRFY", answer);
    s.Start();
    RunResult r = Zovmail({"verify", "--port", std::to_string(s.port()), "--from", "me@test",
                     "--timeout", "5000", "alice@test"});
    ASSERT_TRUE(s.Wait());
    EXPECT_TRUE(HasLine(s.Lines(), "VRFY alice@test"));
    // The third digit decides: '0' in "250" means that the server confirmed the address, exit code
    // 0; "252" ends in '2', the server would not say, and the exit code is 4.
    EXPECT_EQ(r.exitCode, answer[2] == '0' ? 0 : 4) << answer << r.err;
    EXPECT_NE(r.out.find(std::string("server: ") + answer), std::string::npos) << r.out;
  }
}

TEST_F(ZovmailTest, DecodeReadsAStoredMessageFile) {
  WriteFile(dir_ / "saved.eml", MimeMessage());
  RunResult r = Zovmail({"decode", "saved.eml", "--dir", "out"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ReadFile(dir_ / "out" / "data.bin"), kDataBin);
  // The decoded text goes to message.txt in the --dir directory, and the attachment is put beside
  // it.
  EXPECT_NE(ReadFile(dir_ / "out" / "message.txt").find("See the attachment."), std::string::npos);
  EXPECT_NE(r.out.find("1 attachment in out:"), std::string::npos) << r.out;

  RunResult missing = Zovmail({"decode", "nothere.eml"});
  EXPECT_EQ(missing.exitCode, 75);  // ZOV_NO_SUCH_FILE
  EXPECT_NE(missing.err.find("No such file. nothere.eml"), std::string::npos) << missing.err;
}

TEST_F(ZovmailTest, Base64RoundTrip) {
  // A fixed seed gives the same bytes in each run, so a failure can be repeated. The full range of
  // byte values tests that nothing is treated as text.
  std::mt19937 rng(7);
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>(rng() & 0xFF));
  WriteFile(dir_ / "in.bin", bytes);
  RunResult enc = Zovmail({"encode-base64", "in.bin"});
  ASSERT_EQ(enc.exitCode, 0) << enc.err;
  EXPECT_EQ(enc.out.find('\r'), std::string::npos);
  std::istringstream lines(enc.out);
  std::string line;
  size_t count = 0;
  while (std::getline(lines, line)) {
    EXPECT_LE(line.size(), 76u);
    ++count;
  }
  // A line of 76 characters holds 57 bytes, so the count is rounded up: 1000 bytes fill 17 lines
  // (969 bytes) and leave 31 for an 18th, and 1056 / 57 is 18 in integer division.
  EXPECT_EQ(count, (1000u + 56u) / 57u);
  WriteFile(dir_ / "in.b64", enc.out);
  RunResult dec = Zovmail({"decode-base64", "in.b64"});
  ASSERT_EQ(dec.exitCode, 0) << dec.err;
  // Compares standard output byte for byte, so the decoder must add no newline of its own.
  EXPECT_EQ(dec.out, bytes);

  RunResult crlf = Zovmail({"encode-base64", "--crlf", "in.bin"});
  EXPECT_NE(crlf.out.find("\r\n"), std::string::npos);
}


// ---- The account file ----------------------------------------------------------------

class ZovmailAccountTest : public ZovmailSendTest {
 protected:
  // Writes the account file (mode 0600) and answers its path.
  std::string Config(const std::string& text, const char* name = "config",
                     mode_t mode = 0600) {
    // `name` may contain directories, which have to exist already. Calling this again with the
    // same name replaces the earlier file.
    const fs::path p = dir_ / name;
    WriteFile(p, text);
    // The mode is set explicitly because the umask affects the one that a new file gets.
    chmod(p.c_str(), mode);
    return p.string();
  }
};

TEST_F(ZovmailAccountTest, DefaultAccountGivesServerUserAndPasswordCommand) {
  ScriptedServer s;
  Pop3Login(s);
  s.On("STAT", "+OK 2 300");
  s.Start();
  fs::create_directories(dir_ / ".config" / "zovmail");
  // The default account stands second on purpose of the check: "USER alice" shows that it is found
  // by its name and not by being first. The file also exercises comments, blank lines and
  // indentation.
  Config("# the mailbox\naccount other\nuser mallory\n\naccount default\n  server 127.0.0.1\n"
         "port " + std::to_string(s.port()) + "\nuser alice\n"
         "password-command printf 'pass word\\n'\n",
         ".config/zovmail/config");
  RunResult r = Zovmail({"count", "--timeout", "5000"});
  ASSERT_TRUE(s.Wait());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "2\n");
  EXPECT_TRUE(HasLine(s.Lines(), "USER alice"));
  EXPECT_TRUE(HasLine(s.Lines(), "PASS pass word"));  // one final newline taken off only
}

TEST_F(ZovmailAccountTest, CommandLineOverridesTheAccountAndAuthOffSendsWithoutLogin) {
  ScriptedServer s;
  Smtp(s);
  s.On("RCPT", "250 ok");
  s.Start();
  // Port 1 and the sender would fail if the file won; "auth off" keeps the user from logging in.
  const std::string cfg = Config("account work\nserver 127.0.0.1\nport 1\nfrom file@test\n"
                                 "user bob\nauth off\npassword-command false\n");
  // The account's password command is `false`, which fails when run. The exit code 0 below
  // therefore also shows that "auth off" keeps it from being needed.
  RunResult r = Zovmail({"send", "--config", cfg, "--account", "work", "--port",
                         std::to_string(s.port()), "--from", "cli@test", "--to", "x@test",
                         "--text", "hi", "--timeout", "5000"});
  ASSERT_TRUE(s.Wait());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(HasLine(s.Lines(), "EHLO test"));  // --tls auto asks for STARTTLS with EHLO
  EXPECT_TRUE(HasLine(s.Lines(), "MAIL FROM:<cli@test>"));
  for (const auto& line : s.Lines()) EXPECT_NE(line.rfind("AUTH", 0), 0u) << line;
}

TEST_F(ZovmailAccountTest, AuthListOfTheAccountLimitsTheMechanisms) {
  ScriptedServer s;
  s.Greet("220 test ready")
      .On("EHLO", "250-test\r\n250 AUTH PLAIN LOGIN CRAM-MD5")
      .OnDialog("AUTH LOGIN", {"334 VXNlcm5hbWU6", "334 UGFzc3dvcmQ6", "235 ok"})
      .On("MAIL", "250 ok")
      .On("RCPT", "250 ok")
      .On("DATA", "354 go")
      .OnDataEnd("250 queued");
  s.Start();
  // The server offers PLAIN, LOGIN and CRAM-MD5, but the account allows just LOGIN, so that dialog
  // has to be chosen.
  const std::string cfg = Config("account default\nport " + std::to_string(s.port()) +
                                 "\nuser bob\nfrom bob@test\nauth login\n"
                                 "password-command echo pw\n");
  RunResult r = Zovmail({"send", "--config", cfg, "--to", "x@test", "--text", "hi",
                         "--timeout", "5000"});
  ASSERT_TRUE(s.Wait());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(HasLine(s.Lines(), "AUTH LOGIN"));
  EXPECT_TRUE(HasLine(s.Lines(), "cHc="));  // "pw"
}

TEST_F(ZovmailAccountTest, BrokenFilesAreRefusedWithFileAndLineBeforeAnyConnection) {
  const struct {
    std::string text, message;
  } cases[] = {
      {"account a\nserver x\ncolour blue\n", ":3: unknown key 'colour'"},
      {"account a\nport\n", ":2: port needs a value"},
      {"account a\nuser x\naccount a\n", ":3: account a is already defined at line 1"},
      {"account a\nuser x\nuser y\n", ":3: user is given twice"},
      {"server x\naccount a\n", ":1: server stands before any 'account NAME' line"},
      {"account a\n#" + std::string(10000, 'x') + "\n", ":2: the line is longer than 1000"},
      {"account a\nport 70000\n", ":2: port needs a number from 1 to 65535"},
      {"account a\nauth sometimes\n", ":2: auth takes on, off"},
      {"account\n", ":1: account needs a name"},
      {std::string("account a\nserver x\0y\n", 21), ":2: the line holds a NUL byte"},
      {"account a\r\nserver " + std::string(993, 'x') + "\r\nbad\r\n", ":3: unknown key 'bad'"},
  };
  ScriptedServer s;
  Pop3Login(s);
  s.Start();
  for (const auto& c : cases) {
    const std::string cfg = Config(c.text);
    // Account, port, user and password are all given validly, so a refusal can come from the file
    // alone.
    RunResult r = Zovmail({"count", "--config", cfg, "--account", "a", "--port",
                           std::to_string(s.port()), "--user", "u"}, kPassword);
    EXPECT_EQ(r.exitCode, 2) << c.text.substr(0, 60);
    EXPECT_NE(r.err.find(cfg + c.message), std::string::npos) << r.err;
  }
  // A well-formed file without the requested account is a usage error (2), while a file that
  // cannot be read is a local failure (3).
  RunResult none = Zovmail({"count", "--config", Config("account b\n"), "--account", "a"});
  EXPECT_EQ(none.exitCode, 2);
  EXPECT_NE(none.err.find("there is no account a"), std::string::npos) << none.err;
  RunResult missing = Zovmail({"count", "--config", (dir_ / "nothere").string()});
  EXPECT_EQ(missing.exitCode, 3);
  EXPECT_NE(missing.err.find("nothere: cannot read the account file"), std::string::npos);
  EXPECT_EQ(s.Sessions(), 0);
}

TEST_F(ZovmailAccountTest, FailingEmptyOrHangingPasswordCommandsSendNothing) {
  // Standard output without exactly one non-empty line is refused. In the last case the shell ends
  // at once, but the background sleep still holds the output open, so the command does not count
  // as finished.
  const struct {
    const char* command;
    const char* message;
  } cases[] = {
      {"exit 7", "password-command failed (exit status 7)"},
      {"true", "password-command printed nothing"},
      {"printf '\\n'", "password-command printed nothing"},
      {"printf 'one\\ntwo\\n'", "password-command printed more than one line"},
      {"sleep 30", "password-command did not finish within 300 ms"},
      {"sleep 30 & echo early", "password-command did not finish within 300 ms"},
  };
  ScriptedServer s;
  Pop3Login(s);
  s.Start();
  for (const auto& c : cases) {
    const std::string cfg = Config(std::string("account default\nuser alice\nport ") +
                                   std::to_string(s.port()) + "\npassword-command " +
                                   c.command + "\n");
    const auto start = std::chrono::steady_clock::now();
    // The --timeout of 300 ms also bounds the password command. A password is in the environment
    // as well, and the expected failure shows that zovmail does not fall back on it.
    RunResult r = Zovmail({"count", "--config", cfg, "--timeout", "300"}, kPassword);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.command;
    EXPECT_EQ(r.exitCode, 3) << c.command;
    EXPECT_NE(r.err.find(cfg + ":4: " + c.message), std::string::npos) << r.err;
  }
  EXPECT_EQ(s.Sessions(), 0);
}

TEST_F(ZovmailAccountTest, AFileWithACommandThatOthersMayReadIsRefusedBeforeItRuns) {
  ScriptedServer s;
  Pop3Login(s);
  s.On("STAT", "+OK 0 0");
  s.Start();
  const std::string port = std::to_string(s.port());
  // A marker file that the command would create; its absence at the end proves that the command
  // never ran.
  const std::string ran = (dir_ / "ran").string();
  // Group may read, others may read, group may write: any one of these is enough for a refusal.
  for (mode_t mode : {0640, 0604, 0620}) {
    const std::string cfg = Config("account default\nuser alice\nport " + port +
                                   "\npassword-command touch " + ran + "; echo pw\n",
                                   "config", mode);
    RunResult r = Zovmail({"count", "--config", cfg});
    EXPECT_EQ(r.exitCode, 3) << std::oct << mode;
    EXPECT_NE(r.err.find("chmod 600 " + cfg), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(ran));
  EXPECT_EQ(s.Sessions(), 0);
  // Without a command the file may be read by all.
  RunResult open = Zovmail({"count", "--config", Config("account default\nuser alice\nport " +
                                                         port + "\n", "config", 0644)},
                           kPassword);
  ASSERT_TRUE(s.Wait());
  EXPECT_EQ(open.exitCode, 0) << open.err;
}

TEST_F(ZovmailAccountTest, AccountTokenCommandLogsInWithTheToken) {
  // The account's oauth-token-command stands for --oauth-token-command: POP3 AUTH with the
  // token, no password asked for.
  ScriptedServer s;
  s.Greet("+OK ready")
      .On("CAPA", "+OK\r\nSASL PLAIN XOAUTH2\r\n.")
      .On("AUTH XOAUTH2", "+OK in")
      .On("STAT", "+OK 2 20")
      .On("QUIT", "+OK bye");
  s.Start();
  const std::string cfg = Config("account default\nuser alice\nport " + std::to_string(s.port()) +
                                 "\noauth-token-command echo tok-9\n");
  // No password is in the environment and there is no terminal to ask on, so a run that wanted one
  // would fail here.
  RunResult r = Zovmail({"count", "--config", cfg});
  ASSERT_TRUE(s.Wait());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "2\n");
  // "user=alice\1auth=Bearer tok-9\1\1"
  EXPECT_TRUE(HasLine(s.Lines(), "AUTH XOAUTH2 dXNlcj1hbGljZQFhdXRoPUJlYXJlciB0b2stOQEB"));
}

TEST_F(ZovmailAccountTest, TlsEntryIsCheckedLikeTheOption) {
  // A tls entry is checked like --tls: a mode zovmail does not know is refused with its place.
  ScriptedServer s;
  s.Start();
  for (const char* line : {"tls sometimes"}) {
    const std::string cfg = Config(std::string("account default\nuser alice\nport ") +
                                   std::to_string(s.port()) + "\n" + line + "\n");
    RunResult r = Zovmail({"count", "--config", cfg}, kPassword);
    EXPECT_EQ(r.exitCode, 2) << line;
    EXPECT_NE(r.err.find(cfg + ":4: "), std::string::npos) << r.err;
  }
  EXPECT_EQ(s.Sessions(), 0);
}

// Against the real servers of tests/peers (aiosmtpd delivering into Dovecot), when they run.
TEST_F(ZovmailAccountTest, RealServersSendAndCountFromAccounts) {
  const char* smtp = std::getenv("ZOV_SMTP_AIO_PORT");
  const char* pop3 = std::getenv("ZOV_POP3_PORT");
  const char* spool = std::getenv("ZOV_AIO_SPOOL");
  if (!smtp || !pop3 || !spool || !*smtp || !*pop3)
    GTEST_SKIP() << "the real peers are not running (ZOV_SMTP_AIO_PORT, ZOV_POP3_PORT unset)";
  // Three accounts in one file: "smtp" for sending, "default" for counting without --account, and
  // "wrong", which differs from it just in its password.
  const std::string cfg = Config(std::string("# accounts of bob\n") +
                                 "account smtp\nserver 127.0.0.1\nport " + smtp +
                                 "\nuser bob\nfrom Bob <bob@localhost>\n"
                                 "password-command printf '%s\\n' secret2\n\n"
                                 "account default\nserver 127.0.0.1\nport " + pop3 +
                                 "\nuser bob\npassword-command echo secret2\n\n"
                                 "account wrong\nserver 127.0.0.1\nport " + pop3 +
                                 "\nuser bob\npassword-command echo nope\n");
  // Process id and clock value together make the subject unique, even if a process id comes round
  // again.
  const std::string subject = "account " + std::to_string(getpid()) + "-" +
                              std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  // The servers offer STARTTLS and STLS with certificates of the test run's CA.
  const char* ca = std::getenv("ZOV_TLS_CA");
  // With the CA at hand the certificates are verified. Without it they could not be, so TLS is
  // switched off instead.
  const std::vector<std::string> trust = ca ? std::vector<std::string>{"--ca-file", ca}
                                            : std::vector<std::string>{"--tls", "off"};
  std::vector<std::string> send = {"send", "--config", cfg, "--account", "smtp", "--to",
                                   "dave@localhost", "--subject", subject, "--text", "from the file",
                                   "--timeout", "10000"};
  send.insert(send.end(), trust.begin(), trust.end());
  RunResult sent = Zovmail(send);
  ASSERT_EQ(sent.exitCode, 0) << sent.err;
  // aiosmtpd's record of the session: the login it saw and the envelope.
  std::string json;
  for (const auto& e : fs::directory_iterator(spool)) {
    if (e.path().extension() != ".eml") continue;
    if (ReadFile(e.path()).find("Subject: " + subject) == std::string::npos) continue;
    fs::path j = e.path();
    json = ReadFile(j.replace_extension(".json"));
  }
  EXPECT_NE(json.find("\"auth_user\": \"bob\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"mail_from\": \"bob@localhost\""), std::string::npos) << json;

  std::vector<std::string> countArgs = {"count", "--config", cfg, "--timeout", "10000"};
  countArgs.insert(countArgs.end(), trust.begin(), trust.end());
  RunResult count = Zovmail(countArgs);
  EXPECT_EQ(count.exitCode, 0) << count.err;
  // The mailbox content depends on other tests, so no particular number is expected.
  EXPECT_FALSE(count.out.empty());
  // The same arguments with the other account: the server refuses the login, which gives the
  // library's POP3 error 63.
  countArgs.insert(countArgs.end(), {"--account", "wrong"});
  RunResult wrong = Zovmail(countArgs);
  EXPECT_EQ(wrong.exitCode, 63) << wrong.err;
}

}  // namespace
#endif  // !_WIN32

namespace zov::test {
namespace {

// A mail file saved on Linux (bare LF line ends) with a name and a subject in other sets:
// decode stores them as UTF-8; --no-utf8 keeps the received bytes.
TEST_F(ZovmailTest, DecodeOfALinuxMailFileGivesUtf8Names) {
  // Both names are in other character sets: the subject in KOI8-R, the file name in ISO-8859-1,
  // where %E9 is one byte that becomes the two bytes C3 A9 in UTF-8. The header with the file name
  // is also folded over two lines.
  WriteFile(dir_ / "linux.eml",
            "Subject: =?koi8-r?B?8NLJ18XU?=\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b\"\n\n"
            "--b\nContent-Type: text/plain\n\nhello\n--b\nContent-Type: application/octet-stream\n"
            "Content-Transfer-Encoding: base64\nContent-Disposition: attachment;\n filename*=iso-8859-1''caf%E9.bin\n\n"
            "AAEC\n--b--\n");
  RunResult r = Zovmail({"decode", "linux.eml", "--dir", "out"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(ReadFile(dir_ / "out" / "caf\xc3\xa9.bin"), std::string("\x00\x01\x02", 3));
  const std::string message = ReadFile(dir_ / "out" / "message.txt");
  // The subject has to be the first line of the stored text. It ends in CRLF although the input
  // has bare LF line ends.
  EXPECT_EQ(message.rfind("Subject: \xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82\r\n", 0), 0u) << message;
  EXPECT_NE(message.find("hello\r\n"), std::string::npos) << message;
  RunResult kept = Zovmail({"decode", "linux.eml", "--dir", "kept", "--no-utf8"});
  EXPECT_EQ(kept.exitCode, 0) << kept.err;
  // With --no-utf8 the file name keeps the single byte E9 as received.
  EXPECT_EQ(ReadFile(dir_ / "kept" / "caf\xe9.bin"), std::string("\x00\x01\x02", 3));
}

TEST_F(ZovmailSendTest, SendsUtf8SubjectNamesAndFileNames) {
  WriteFile(dir_ / "\xd0\xb4\xd0\xb0\xd0\xbd\xd0\xbd\xd1\x8b\xd0\xb5.bin", kDataBin);
  ScriptedServer s;
  Smtp(s);
  s.On("RCPT", "250 ok");
  s.Start();
  std::vector<std::string> args = SendArgs(s);
  // The literal is split after \x9f because a hexadecimal escape takes in as many hex digits as
  // follow, and the "e" would be read as one of them.
  args.back() = "Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln";  // the subject
  args.insert(args.end(), {"--text", "caf\xc3\xa9", "--attach", "\xd0\xb4\xd0\xb0\xd0\xbd\xd0\xbd\xd1\x8b\xd0\xb5.bin"});
  RunResult r = Zovmail(args);
  ASSERT_TRUE(s.Wait());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(s.DataBlocks().size(), 1u);
  const std::string data = s.DataBlocks()[0];
  EXPECT_NE(data.find("Subject: =?UTF-8?"), std::string::npos) << data;
  // The file name is sent in the extended parameter form, with each UTF-8 byte outside ASCII
  // percent-encoded: the first letter, D0 B4, becomes %D0%B4.
  EXPECT_NE(data.find("filename*=UTF-8''%D0%B4%D0%B0%D0%BD%D0%BD%D1%8B%D0%B5.bin"), std::string::npos) << data;
  EXPECT_NE(data.find("Content-Type: text/plain; charset=utf-8"), std::string::npos) << data;
}

}  // namespace
}  // namespace zov::test
