// The decoder over a corpus of real messages published by other mail projects, with
// reference decodes made by Python's email package (and ripmime): every message decodes in
// source mode without a crash, a hang or a leak, and every Base64 attachment with a plain
// file name is saved with exactly the reference bytes.
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <set>

#include "../decoder/harness.h"

namespace zov::test {
namespace {

// ---- SHA-256 (FIPS 180-4), small and slow, enough for a test ----
std::string Sha256(const std::string& data) {
  static constexpr std::uint32_t k[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
      0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
      0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
      0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
      0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
      0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
      0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
  std::uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::string m = data;
  const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
  m += static_cast<char>(0x80);
  while (m.size() % 64 != 56) m += '\0';
  for (int i = 7; i >= 0; --i) m += static_cast<char>((bits >> (8 * i)) & 0xFF);
  auto rotr = [](std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
  for (std::size_t off = 0; off < m.size(); off += 64) {
    std::uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
      w[i] = (static_cast<std::uint32_t>(static_cast<unsigned char>(m[off + 4 * i])) << 24) |
             (static_cast<std::uint32_t>(static_cast<unsigned char>(m[off + 4 * i + 1])) << 16) |
             (static_cast<std::uint32_t>(static_cast<unsigned char>(m[off + 4 * i + 2])) << 8) |
             static_cast<std::uint32_t>(static_cast<unsigned char>(m[off + 4 * i + 3]));
    }
    for (int i = 16; i < 64; ++i) {
      const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
      const std::uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e; h[5] += f; h[6] += g; h[7] += hh;
  }
  char out[65];
  for (int i = 0; i < 8; ++i) std::snprintf(out + 8 * i, 9, "%08x", h[i]);
  return std::string(out, 64);
}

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
  const auto scriptPath = std::filesystem::temp_directory_path() / "zov-corpus-refs.py";
  WriteFile(scriptPath, script);
  const std::string command = "python3 '" + scriptPath.string() + "' '" + CorpusDir().string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  std::string text;
  char chunk[4096];
  while (std::size_t n = fread(chunk, 1, sizeof chunk, pipe)) text.append(chunk, n);
  const int status = pclose(pipe);
  std::filesystem::remove(scriptPath);
  if (status != 0) return false;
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

int OpenDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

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

  const int descriptorsBefore = OpenDescriptors();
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
  EXPECT_EQ(OpenDescriptors(), descriptorsBefore) << "a file was left open";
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
