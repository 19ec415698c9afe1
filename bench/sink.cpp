// bench/sink.cpp -- a minimal SMTP sink for the sending workloads, and its ceiling.
//
//   bench_sink serve PORT LOGFILE    answer SMTP sessions one after another on 127.0.0.1:PORT
//                                    until killed; after each session one line is appended to
//                                    LOGFILE: "session N messages M data BYTES recipients R"
//   bench_sink ceiling PORT BYTES    a raw client: one session that writes BYTES of 76-character
//                                    lines in 64 KiB sends as message data; prints the seconds
//
// The sink answers every command at once with a fixed reply, accepts pipelined commands, reads
// in 1 MiB blocks and finds the end of the data (CR LF "." CR LF) by looking only at the LF
// bytes, so it costs little next to any client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool SendText(int c, const char* text) {
  const std::size_t n = std::strlen(text);
  return send(c, text, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
}

struct Session {
  int fd = -1;
  std::string pending;   // command bytes not yet ending in LF
  bool inData = false;
  std::uint64_t window = 0;  // the last bytes of the data, to find CR LF . CR LF
  long long data = 0;
  int messages = 0;
  int recipients = 0;
  std::string replies;  // replies gathered over one read, sent together

  // Data bytes: answers the number consumed (through the end marker, or all).
  std::size_t FeedData(const char* p, std::size_t n, bool& end) {
    end = false;
    std::size_t i = 0;
    // Bytes before the first LF of this block may complete a marker begun in the last block.
    while (i < n) {
      const void* lf = std::memchr(p + i, '\n', n - i);
      const std::size_t stop = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - p) : n;
      // Roll in at most the 4 bytes before the LF (all the marker needs), then the LF.
      const std::size_t from = stop >= i + 4 ? stop - 4 : i;
      if (from > i) window = 0;  // a long line: no marker can span it
      for (std::size_t k = from; k < stop; ++k) window = (window << 8) | static_cast<unsigned char>(p[k]);
      if (lf == nullptr) return n;
      window = (window << 8) | '\n';
      i = stop + 1;
      if ((window & 0xFFFFFFFFFFull) == 0x0D0A2E0D0Aull) {
        end = true;
        return i;
      }
    }
    return n;
  }

  // Takes the bytes of one read; false when the session is over.
  bool Feed(const char* p, std::size_t n) {
    while (n > 0) {
      if (inData) {
        bool end = false;
        const std::size_t used = FeedData(p, n, end);
        data += static_cast<long long>(used);
        p += used;
        n -= used;
        if (end) {
          inData = false;
          ++messages;
          replies += "250 accepted\r\n";
        }
        continue;
      }
      pending.append(p, n);
      n = 0;
      std::size_t start = 0, lf;
      while ((lf = pending.find('\n', start)) != std::string::npos) {
        const char* line = pending.c_str() + start;
        start = lf + 1;
        auto is = [&](const char* verb) { return strncasecmp(line, verb, std::strlen(verb)) == 0; };
        if (is("EHLO")) {
          replies += "250-sink\r\n250-PIPELINING\r\n250-8BITMIME\r\n250 SIZE 1000000000\r\n";
        } else if (is("HELO")) {
          replies += "250 sink\r\n";
        } else if (is("QUIT")) {
          // The reply goes out after the session's log line (Serve), so a client that has seen
          // it finds the line written.
          replies += "221 bye\r\n";
          return false;
        } else if (is("DATA")) {
          replies += "354 go ahead\r\n";
          inData = true;
          window = 0x0D0A;  // the line end of DATA: a lone "." line ends an empty message
          const std::string rest = pending.substr(start);
          pending.clear();
          Flush();
          return Feed(rest.data(), rest.size());
        } else {
          if (is("RCPT")) ++recipients;
          replies += "250 ok\r\n";
        }
      }
      pending.erase(0, start);
    }
    return true;
  }

  void Flush() {
    if (!replies.empty()) send(fd, replies.data(), replies.size(), MSG_NOSIGNAL);
    replies.clear();
  }
};

int Listen(int port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 8) != 0) {
    std::perror("bench_sink");
    std::exit(1);
  }
  return s;
}

int Serve(int port, const char* logPath) {
  const int listener = Listen(port);
  std::vector<char> buf(1 << 20);
  for (int number = 1;; ++number) {
    const int c = accept(listener, nullptr, nullptr);
    if (c < 0) continue;
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Session s;
    s.fd = c;
    SendText(c, "220 sink ready\r\n");
    for (;;) {
      const ssize_t n = recv(c, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      const bool more = s.Feed(buf.data(), static_cast<std::size_t>(n));
      if (!more) break;
      s.Flush();
    }
    if (FILE* log = std::fopen(logPath, "a")) {
      std::fprintf(log, "session %d messages %d data %lld recipients %d\n", number, s.messages, s.data,
                   s.recipients);
      std::fclose(log);
    }
    s.Flush();
    close(c);
  }
}

int Ceiling(int port, long long bytes) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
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
  while (block.size() + line.size() <= 65536) block += line;
  long long sent = 0;
  while (sent < bytes) {
    const ssize_t n = send(s, block.data(), block.size(), MSG_NOSIGNAL);
    if (n <= 0) return 1;
    sent += n;
  }
  send(s, ".\r\n", 3, MSG_NOSIGNAL);
  expect();
  send(s, "QUIT\r\n", 6, MSG_NOSIGNAL);
  expect();
  close(s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "serve") == 0) return Serve(std::atoi(argv[2]), argv[3]);
  if (argc == 4 && std::strcmp(argv[1], "ceiling") == 0) return Ceiling(std::atoi(argv[2]), std::atoll(argv[3]));
  std::fprintf(stderr, "usage: bench_sink serve PORT LOGFILE | ceiling PORT BYTES\n");
  return 2;
}
