// bench/smtp_send.cpp -- sending speed of the composition: one message with a 10 MiB random
// attachment (fixed seed), Base64-encoded one 57-byte block per driver step, sent in one
// session with integer parameter 1 (the step delay) at 0 to a minimal local SMTP sink. The
// same file is then sent by Python's smtplib + email to the same sink in the same run.
//
// Prints: the sink's ceiling (a raw client writing the same amount of data), ZovML's MB/s,
// smtplib's MB/s and the ratio. MB/s counts attachment bytes (MiB = 2^20 bytes) per second.
//
// Usage: bench_smtp_send [MiB] [python3]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "zovml.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// ---- The sink: answers every command at once and reads DATA in large blocks ----

class Sink {
 public:
  Sink() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listener_, 4) != 0) {
      std::perror("sink");
      std::exit(1);
    }
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~Sink() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }
  int port() const { return port_; }
  // Bytes of the last message's data (through the final ".").
  long long LastDataBytes() const { return lastData_.load(); }
  int Messages() const { return messages_.load(); }

 private:
  void Run() {
    while (!stop_) {
      const int c = accept(listener_, nullptr, nullptr);
      if (c < 0) return;
      Session(c);
      close(c);
    }
  }

  static bool SendText(int c, const char* text) {
    const std::size_t n = std::strlen(text);
    return send(c, text, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
  }

  void Session(int c) {
    std::vector<char> buf(1 << 20);
    pending_.clear();
    inData_ = false;
    SendText(c, "220 sink ready\r\n");
    for (;;) {
      const ssize_t n = recv(c, buf.data(), buf.size(), 0);
      if (n <= 0 || !Feed(c, buf.data(), static_cast<std::size_t>(n))) return;
    }
  }

  // Takes the bytes of one read; false when the session is over (QUIT).
  bool Feed(int c, const char* p, std::size_t n) {
    while (n > 0) {
      if (inData_) {
        // The last five bytes roll through a 64-bit window: CR LF "." CR LF ends the data.
        std::size_t i = 0;
        bool end = false;
        for (; i < n; ++i) {
          window_ = (window_ << 8) | static_cast<unsigned char>(p[i]);
          if ((window_ & 0xFFFFFFFFFFull) == 0x0D0A2E0D0Aull) {
            end = true;
            ++i;
            break;
          }
        }
        dataBytes_ += static_cast<long long>(i);
        p += i;
        n -= i;
        if (end) {
          inData_ = false;
          lastData_ = dataBytes_;
          ++messages_;
          SendText(c, "250 accepted\r\n");
        }
        continue;
      }
      pending_.append(p, n);
      n = 0;
      std::size_t lf;
      while ((lf = pending_.find('\n')) != std::string::npos) {
        const std::string line = pending_.substr(0, lf);
        pending_.erase(0, lf + 1);
        auto is = [&](const char* verb) { return strncasecmp(line.c_str(), verb, std::strlen(verb)) == 0; };
        if (is("EHLO")) {
          SendText(c, "250-sink\r\n250 SIZE 100000000\r\n");
        } else if (is("HELO")) {
          SendText(c, "250 sink\r\n");
        } else if (is("QUIT")) {
          SendText(c, "221 bye\r\n");
          return false;
        } else if (is("DATA")) {
          SendText(c, "354 go ahead\r\n");
          inData_ = true;
          dataBytes_ = 0;
          window_ = 0x0D0A;  // the line end of DATA: a lone "." line ends an empty message
          const std::string rest = pending_;  // what followed DATA is message data
          pending_.clear();
          return Feed(c, rest.data(), rest.size());
        } else {
          SendText(c, "250 ok\r\n");
        }
      }
    }
    return true;
  }

  std::string pending_;
  bool inData_ = false;
  std::uint64_t window_ = 0;
  long long dataBytes_ = 0;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<long long> lastData_{0};
  std::atomic<int> messages_{0};
  std::thread thread_;
};

// The sink's ceiling: a raw client that writes `bytes` of Base64-like lines in 64 KiB sends.
double SinkCeiling(int port, long long bytes) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
  char reply[512];
  auto expect = [&] { return recv(s, reply, sizeof reply, 0) > 0; };
  expect();
  const char* dialog[] = {"HELO bench\r\n", "MAIL FROM:<a@b>\r\n", "RCPT TO:<c@d>\r\n", "DATA\r\n"};
  for (const char* d : dialog) {
    send(s, d, std::strlen(d), MSG_NOSIGNAL);
    expect();
  }
  std::string line(76, 'Q');
  line += "\r\n";
  std::string block;
  while (block.size() < 65536) block += line;
  const auto t0 = Clock::now();
  long long sent = 0;
  while (sent < bytes) {
    const ssize_t n = send(s, block.data(), block.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += n;
  }
  send(s, "\r\n.\r\n", 5, MSG_NOSIGNAL);
  expect();
  const auto t1 = Clock::now();
  send(s, "QUIT\r\n", 6, MSG_NOSIGNAL);
  expect();
  close(s);
  return static_cast<double>(sent) / (1 << 20) / Seconds(t0, t1);
}

std::string MakeFile(const std::string& dir, long long bytes) {
  const std::string path = dir + "/attachment.bin";
  std::vector<char> data(static_cast<std::size_t>(bytes));
  std::uint64_t x = 0x9E3779B97F4A7C15ull;  // fixed seed
  for (char& c : data) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 24);
  }
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  return path;
}

const char kPythonSender[] = R"PY(
import smtplib, sys, time
from email.message import EmailMessage
port, path = int(sys.argv[1]), sys.argv[2]
t0 = time.perf_counter()
with open(path, "rb") as f:
    data = f.read()
m = EmailMessage()
m["From"] = "Me <me@example.org>"
m["To"] = "<you@example.org>"
m["Subject"] = "bench"
m.set_content("Hello,\nthe attachment follows.\n")
m.add_attachment(data, maintype="application", subtype="octet-stream", filename="attachment.bin")
with smtplib.SMTP("127.0.0.1", port) as s:
    s.send_message(m)
print("%.6f" % (time.perf_counter() - t0))
)PY";

}  // namespace

int main(int argc, char** argv) {
  const long long mib = argc > 1 ? std::atoll(argv[1]) : 10;
  const char* python = argc > 2 ? argv[2] : "python3";
  const long long bytes = mib << 20;
  char dirTemplate[] = "/tmp/zov_bench_XXXXXX";
  const std::string dir = mkdtemp(dirTemplate);
  const std::string file = MakeFile(dir, bytes);
  Sink sink;

  const double ceiling = SinkCeiling(sink.port(), bytes * 4 / 3 + bytes / 28);

  // ZovML: one session, step delay 0, the message with the attachment.
  if (ZovAttach(1) != 999) {
    std::fprintf(stderr, "ZovAttach failed\n");
    return 1;
  }
  ZovIntegerParam(0, ZOV_STEP_DELAY, 0);
  ZovIntegerParam(0, ZOV_SMTP_PORT, sink.port());
  if (const int r = ZovSmtpConnect(0, "127.0.0.1", "Me <me@example.org>", nullptr); r != 0) {
    std::fprintf(stderr, "ZovSmtpConnect: %d\n", r);
    return 1;
  }
  const auto t0 = Clock::now();
  const int sent = ZovSendEmail(0, "<you@example.org>", nullptr, nullptr, "bench", "Hello,\nthe attachment follows.\n",
                                file.c_str());
  const auto t1 = Clock::now();
  const long long zovData = sink.LastDataBytes();
  ZovClose(0);
  ZovRelease();
  if (sent != 0) {
    std::fprintf(stderr, "ZovSendEmail: %d\n", sent);
    return 1;
  }
  const double zov = static_cast<double>(bytes) / (1 << 20) / Seconds(t0, t1);

  // Python smtplib + email, same file, same sink.
  const std::string script = dir + "/send.py";
  std::ofstream(script) << kPythonSender;
  const std::string cmd = std::string(python) + " " + script + " " + std::to_string(sink.port()) + " " + file;
  double pySeconds = 0;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    if (std::fscanf(p, "%lf", &pySeconds) != 1) pySeconds = 0;
    pclose(p);
  }
  const long long pyData = sink.LastDataBytes();
  const double py = pySeconds > 0 ? static_cast<double>(bytes) / (1 << 20) / pySeconds : 0;

  std::printf("attachment: %lld MiB random (fixed seed), one message, step delay 0\n", mib);
  std::printf("sink ceiling (raw client, same data volume): %.1f MB/s\n", ceiling);
  std::printf("ZovML SendEmail:        %.3f s  %.1f MB/s  (%lld bytes of DATA)\n", Seconds(t0, t1), zov, zovData);
  if (py > 0)
    std::printf("Python smtplib + email: %.3f s  %.1f MB/s  (%lld bytes of DATA)\n", pySeconds, py, pyData);
  else
    std::printf("Python smtplib + email: failed to run (%s)\n", cmd.c_str());
  if (py > 0) std::printf("ratio ZovML / smtplib: %.2f\n", zov / py);
  std::remove(file.c_str());
  std::remove(script.c_str());
  rmdir(dir.c_str());
  return 0;
}
