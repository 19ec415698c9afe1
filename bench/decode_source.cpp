// bench/decode_source.cpp -- decoding speed of the incoming decoder: one message with a
// 10 MiB random attachment (fixed seed), Base64 in 76-character lines, read from a local
// file in source mode (ZovPop3Source + ZovGetEmailFile, step delay 0) and decoded into its
// attachment file. In the same run the same file is decoded by Python's email package
// (parse, then write the attachment's payload) and by ripmime, each checked for the same bytes.
//
// Prints MB/s for each (MB = 2^20 attachment bytes per second of wall time) and the ratios
// ZovML/Python and ZovML/ripmime. A tool that is missing is reported and skipped.
//
// Usage: bench_decode_source [MiB] [python3]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "zovml.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

std::string Payload(std::size_t size) {
  std::string out(size, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull;  // fixed seed: the same bytes in every run
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<char>(x >> 56);
  }
  return out;
}

std::string Message(const std::string& payload) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string m =
      "From: bench@example.org\r\nTo: you@example.org\r\nSubject: decode benchmark\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"BENCH\"\r\n\r\n--BENCH\r\nContent-Type: text/plain\r\n\r\n"
      "The attachment follows.\r\n--BENCH\r\nContent-Type: application/octet-stream; name=\"payload.bin\"\r\n"
      "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"payload.bin\"\r\n\r\n";
  m.reserve(m.size() + payload.size() * 4 / 3 + payload.size() / 28 + 64);
  for (std::size_t off = 0; off < payload.size(); off += 57) {
    const std::size_t n = payload.size() - off < 57 ? payload.size() - off : 57;
    for (std::size_t i = 0; i < n; i += 3) {
      const auto b = [&](std::size_t j) -> unsigned { return off + j < off + n ? static_cast<unsigned char>(payload[off + j]) : 0u; };
      const unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
      m += k[v >> 18];
      m += k[(v >> 12) & 63];
      m += i + 1 < n ? k[(v >> 6) & 63] : '=';
      m += i + 2 < n ? k[v & 63] : '=';
    }
    m += "\r\n";
  }
  m += "--BENCH--\r\n";
  return m;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void Report(const char* who, double seconds, double mib, bool same) {
  std::printf("%-10s %8.3f s  %8.1f MB/s  %s\n", who, seconds, mib / seconds, same ? "bytes match" : "BYTES DIFFER");
}

}  // namespace

int main(int argc, char** argv) {
  const int mibCount = argc > 1 ? std::atoi(argv[1]) : 10;
  const std::string python = argc > 2 ? argv[2] : "python3";
  const double mib = mibCount;
  const std::string payload = Payload(static_cast<std::size_t>(mibCount) << 20);

  char pattern[] = "/tmp/zov-bench-decode-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const fs::path root = pattern;
  const fs::path msg = root / "message.eml";
  {
    std::ofstream out(msg, std::ios::binary);
    out << Message(payload);
  }
  std::printf("message: %.1f MiB attachment, %.1f MiB file\n", mib, static_cast<double>(fs::file_size(msg)) / (1 << 20));

  // ZovML, source mode.
  const fs::path mail = root / "zov-mail", att = root / "zov-att";
  fs::create_directories(mail);
  fs::create_directories(att);
  ZovAttach(1);
  ZovIntegerParam(0, ZOV_STEP_DELAY, 0);
  auto t0 = Clock::now();
  ZovPop3Source(0, msg.c_str());
  const int rc = ZovGetEmailFile(0, 1, "m.txt", mail.c_str(), att.c_str());
  ZovClose(0);
  auto t1 = Clock::now();
  ZovRelease();
  const double zov = Seconds(t0, t1);
  Report("ZovML", zov, mib, rc == 0 && ReadAll(att / "payload.bin") == payload);

  // Python's email package: parse the file, write the attachment's decoded payload.
  const fs::path pyOut = root / "py-payload.bin";
  const std::string script =
      "import email,sys,time\n"
      "t=time.perf_counter()\n"
      "m=email.message_from_binary_file(open(sys.argv[1],'rb'))\n"
      "for p in m.walk():\n"
      "  if p.get_filename()=='payload.bin': open(sys.argv[2],'wb').write(p.get_payload(decode=True))\n"
      "print(time.perf_counter()-t)\n";
  const fs::path pyScript = root / "decode.py";
  {
    std::ofstream(pyScript) << script;
  }
  double py = 0;
  t0 = Clock::now();
  const std::string pyCommand = python + " '" + pyScript.string() + "' '" + msg.string() + "' '" + pyOut.string() + "'";
  const int pyStatus = std::system((pyCommand + " >/dev/null 2>&1").c_str());
  t1 = Clock::now();
  if (pyStatus == 0) {
    py = Seconds(t0, t1);
    Report("Python", py, mib, ReadAll(pyOut) == payload);
  } else {
    std::printf("Python     not available (%s)\n", python.c_str());
  }

  // ripmime.
  const fs::path ripDir = root / "ripmime";
  fs::create_directories(ripDir);
  double rip = 0;
  t0 = Clock::now();
  const int ripStatus =
      std::system(("ripmime -i '" + msg.string() + "' -d '" + ripDir.string() + "' >/dev/null 2>&1").c_str());
  t1 = Clock::now();
  if (ripStatus == 0) {
    rip = Seconds(t0, t1);
    Report("ripmime", rip, mib, ReadAll(ripDir / "payload.bin") == payload);
  } else {
    std::printf("ripmime    not available\n");
  }

  if (py > 0) std::printf("ZovML / Python:  %.2f x\n", py / zov);
  if (rip > 0) std::printf("ZovML / ripmime: %.2f x\n", rip / zov);
  std::error_code ec;
  fs::remove_all(root, ec);
  return rc == 0 ? 0 : 1;
}
