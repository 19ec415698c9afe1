// The decoder over a corpus of real messages published by other mail projects, with
// reference decodes made by Python's email package (and ripmime): every message decodes in
// source mode without a crash, a hang or a leak, and every Base64 attachment with a plain
// file name is saved with exactly the reference bytes.
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <random>
#include <set>
#include <thread>

#include <unistd.h>

#include "../decoder/harness.h"
#include "sha256.h"

namespace zov::test {
namespace {



TEST(Sha256, KnownValues) {
  EXPECT_EQ(Sha256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256(std::string(1000, 'a')), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3");
}

// ---- The corpus ----

std::filesystem::path CorpusDir() { return std::filesystem::path(ZOV_SOURCE_DIR) / ".." / "shared" / "corpus"; }

// Messages where the corpus notes that Python's reference bytes are wrong or where Python and
// ripmime disagree on a truncated last Base64 group: there the ripmime bytes count as well.
const std::set<std::string> kPythonErrors = {
    "phpmailparser-m0018", "mimetools-testin-twopart", "enmime-inlinemultipart", "enmime-mime-duplicate-param",
    "enmime-mime-unquoted-tspecials-param", "mimetools-frag", "phpmailparser-m0028"};

struct Expected {
  std::string message, filename, sha;
  bool malformed = false;  // Python reports the Base64 text as broken (bad characters, padding, length)
  std::set<std::string> ripmime;
};

// The first fragment of a message/partial: its attachment is cut off and belongs to the
// reassembled message, which a line decoder never sees.
const std::set<std::string> kFragments = {"mimekit-message-partial.0"};

// Runs a python3 script with one argument and collects what it prints; false when it fails.
bool RunPython(const std::string& script, const std::string& argument, std::string* text) {
#ifdef _WIN32
  // Under wine (the Linux root is drive Z:) the Linux python3 is started through wine's
  // "start /unix"; its output cannot come back through a pipe, so it goes to a file in the
  // Linux /tmp, renamed once complete.
  if (std::filesystem::exists("Z:\\bin\\sh")) {
    // Process ids of programs in different wine prefixes repeat: a random number keeps apart
    // the files of runs that share the Linux /tmp.
    std::random_device random;
    const std::string name = "zov-corpus-refs-" + std::to_string(getpid()) + "-" + std::to_string(random());
    const std::string unixBase = "/tmp/" + name;
    const std::filesystem::path base = std::filesystem::path("Z:\\tmp") / name;
    const auto py = std::filesystem::path(base.string() + ".py");
    const auto out = std::filesystem::path(base.string() + ".out");
    std::string unixArgument = argument;  // a Linux path given with Windows separators
    std::replace(unixArgument.begin(), unixArgument.end(), '\\', '/');
    WriteFile(py, script);
    const std::string command = "start /unix /bin/sh -c \"python3 " + unixBase + ".py '" + unixArgument + "' > " + unixBase +
                                ".tmp && mv " + unixBase + ".tmp " + unixBase + ".out || rm -f " + unixBase + ".tmp " +
                                unixBase + ".py\"";
    std::system(command.c_str());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!std::filesystem::exists(out) && std::filesystem::exists(py) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool ok = std::filesystem::exists(out);
    if (ok) *text = ReadFile(out);
    std::error_code ec;
    std::filesystem::remove(out, ec);
    std::filesystem::remove(py, ec);
    return ok;
  }
#endif
  const auto scriptPath = std::filesystem::temp_directory_path() / "zov-corpus-refs.py";
  WriteFile(scriptPath, script);
  const std::string command = "python3 '" + scriptPath.string() + "' '" + argument + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  char chunk[4096];
  while (std::size_t n = fread(chunk, 1, sizeof chunk, pipe)) text->append(chunk, n);
  const int status = pclose(pipe);
  std::filesystem::remove(scriptPath);
  return status == 0;
}

// The plain-named Base64 attachments of every reference, read with python3 (JSON).
bool LoadExpectations(std::vector<Expected>* out) {
  const std::string script =
      "import json,glob,os,re,sys\n"
      "for f in sorted(glob.glob(sys.argv[1]+'/reference/*.json')):\n"
      "  if f.endswith('_summary.json'): continue\n"
      "  d=json.load(open(f)); n=os.path.basename(f)[:-5]\n"
      "  rip=','.join(x['sha256'] for x in (d.get('ripmime') or {}).get('files',[]))\n"
      "  for p in d['parts']:\n"
      "    fn=p.get('filename_compat32')\n"
      "    if p.get('transfer_encoding')=='base64' and fn and re.fullmatch(r'[A-Za-z0-9._-]+',fn):\n"
      "      bad=any('Base64' in x for x in p.get('defects',[]))\n"
      "      print(n, fn, p['sha256'], rip or '-', int(bad), sep='\\t')\n";
  std::string text;
  if (!RunPython(script, CorpusDir().string(), &text)) return false;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    Expected e;
    std::string rip;
    std::getline(fields, e.message, '\t');
    std::getline(fields, e.filename, '\t');
    std::getline(fields, e.sha, '\t');
    std::getline(fields, rip, '\t');
    std::string bad;
    std::getline(fields, bad, '\t');
    e.malformed = bad == "1";
    std::istringstream r(rip);
    for (std::string s; std::getline(r, s, ',');) e.ripmime.insert(s);
    out->push_back(e);
  }
  return true;
}

// LF line ends become CR LF, and lines starting with "." are dot-stuffed the way a POP3
// server would send them, so the retrieval gets the message text back unchanged.
std::string AsReceived(const std::string& raw) {
  std::string out;
  out.reserve(raw.size() + raw.size() / 16);
  bool lineStart = true;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (lineStart && c == '.') out += '.';
    if (c == '\n' && (i == 0 || raw[i - 1] != '\r')) out += '\r';
    out += c;
    lineStart = c == '\n';
  }
  return out;
}

#ifndef _WIN32
// The process's open descriptors, counted in /proc/self/fd: a Linux fact, so the leak check
// that uses it is made on Linux only.
int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}
#endif

class Corpus : public DecoderFixture {};

TEST_F(Corpus, EveryMessageDecodesAndPlainBase64AttachmentsMatch) {
  const auto dir = CorpusDir() / "messages";
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "corpus folder " << dir << " is missing";
  std::vector<Expected> expected;
  if (!LoadExpectations(&expected)) GTEST_SKIP() << "python3 could not read the corpus references";
  ASSERT_FALSE(expected.empty());

  std::vector<std::filesystem::path> messages;
  for (const auto& e : std::filesystem::directory_iterator(dir)) messages.push_back(e.path());
  std::sort(messages.begin(), messages.end());

#ifndef _WIN32
  const int descriptorsBefore = OpenDescriptors();
#endif
  int matched = 0, viaRipmime = 0, total = 0, malformed = 0, malformedMatched = 0, fragments = 0;
  for (const auto& path : messages) {
    const std::string name = path.stem().string();
    SCOPED_TRACE(name);
    // A fresh library per message, numbered names so that equal names stay apart.
    ZovRelease();
    ASSERT_EQ(ZovStatistics(0, ZOV_STAT_BLOCK_COUNT), 0);
    ASSERT_EQ(ZovAttach(4), ZOV_ATTACH_OK);
    ZovIntegerParam(kChannel, ZOV_STEP_DELAY, 0);
    ZovIntegerParam(kChannel, ZOV_REPLY_TIMEOUT, 2000);
    ZovIntegerParam(kChannel, ZOV_NUMBER_NAMES, 1);
    std::filesystem::remove_all(attDir_);
    std::filesystem::create_directories(attDir_);

    const auto started = std::chrono::steady_clock::now();
    const Outcome o = RunText(AsReceived(ReadFile(path)), Mode::Retrieval);
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(o.result, 0);
    EXPECT_LT(seconds, 10.0) << "decoding took too long";

    // Attachments are found by their bytes: a part that gives name= and filename= different
    // values is saved under the one its headers give last, which need not be Python's.
    std::map<std::string, std::string> byHash;  // sha -> file
    for (const auto& [file, bytes] : o.files) byHash[Sha256(bytes)] = file;
    for (const Expected& e : expected) {
      if (e.message != name) continue;
      if (kFragments.count(name) != 0) {
        ++fragments;
        continue;
      }
      bool ok = byHash.count(e.sha) != 0;
      bool rip = false;
      if (!ok && kPythonErrors.count(name) != 0) {
        for (const std::string& s : e.ripmime) rip = rip || byHash.count(s) != 0;
      }
      if (e.malformed) {
        ++malformed;
        if (ok || rip) ++malformedMatched;
        continue;
      }
      ++total;
      if (ok) {
        ++matched;
      } else if (rip) {
        ++viaRipmime;
      } else {
        ADD_FAILURE() << "attachment " << e.filename << " of " << name << " not saved with the reference bytes";
      }
    }
  }
  ZovRelease();
  EXPECT_EQ(ZovStatistics(0, ZOV_STAT_BLOCK_COUNT), 0);
#ifndef _WIN32
  EXPECT_EQ(OpenDescriptors(), descriptorsBefore) << "a file was left open";
#endif
  std::cout << "[ corpus ] " << messages.size() << " messages; plain-named Base64 attachments: " << matched + viaRipmime
            << " of " << total << " well-formed ones matched (" << matched << " as Python, " << viaRipmime
            << " as ripmime where Python is known wrong); " << malformedMatched << " of " << malformed
            << " with broken Base64 (Python reports a defect; invalid characters count as 0 here) matched a reference;"
            << " " << fragments << " in a message/partial fragment not counted\n";
  RecordProperty("attachments_matched", matched + viaRipmime);
  RecordProperty("attachments_total", total);
}

}  // namespace
}  // namespace zov::test
