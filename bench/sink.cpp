// bench/sink.cpp -- a minimal SMTP sink for the sending workloads, and its ceiling.
//
//   bench_sink serve PORT LOGFILE [CERT KEY]
//                                    answer SMTP sessions one after another on 127.0.0.1:PORT
//                                    until killed; after each session one line is appended to
//                                    LOGFILE: "session N messages M data BYTES recipients R"
//                                    (+ " tls" for a session that ran STARTTLS). With CERT and
//                                    KEY (PEM) the EHLO reply offers STARTTLS (OpenSSL).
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

#include <openssl/err.h>
#include <openssl/ssl.h>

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

SSL_CTX* TlsContext = nullptr;  // set when the sink offers STARTTLS

struct Session {
  int fd = -1;
  SSL* ssl = nullptr;       // after STARTTLS
  bool startTls = false;    // STARTTLS answered: the handshake follows the reply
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
          replies += "250-sink\r\n250-PIPELINING\r\n250-8BITMIME\r\n";
          if (TlsContext != nullptr && ssl == nullptr) replies += "250-STARTTLS\r\n";
          replies += "250 SIZE 1000000000\r\n";
        } else if (is("STARTTLS") && TlsContext != nullptr && ssl == nullptr) {
          // Anything sent behind the command is dropped: only the handshake may follow.
          replies += "220 go ahead\r\n";
          pending.clear();
          startTls = true;
          return true;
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
    if (!replies.empty()) {
      if (ssl != nullptr) {
        SSL_write(ssl, replies.data(), static_cast<int>(replies.size()));
      } else {
        send(fd, replies.data(), replies.size(), MSG_NOSIGNAL);
      }
    }
    replies.clear();
  }

  ssize_t Read(char* p, std::size_t n) {
    if (ssl == nullptr) return recv(fd, p, n, 0);
    return SSL_read(ssl, p, static_cast<int>(n > 1 << 30 ? 1 << 30 : n));
  }

  // The handshake after the STARTTLS reply (a blocking socket); false when it fails.
  bool Handshake() {
    startTls = false;
    ssl = SSL_new(TlsContext);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) return true;
    ERR_print_errors_fp(stderr);
    return false;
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

int Serve(int port, const char* logPath, const char* cert, const char* key) {
  if (cert != nullptr) {
    TlsContext = SSL_CTX_new(TLS_server_method());
    if (TlsContext == nullptr || SSL_CTX_use_certificate_chain_file(TlsContext, cert) != 1 ||
        SSL_CTX_use_PrivateKey_file(TlsContext, key, SSL_FILETYPE_PEM) != 1) {
      ERR_print_errors_fp(stderr);
      return 1;
    }
  }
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
      const ssize_t n = s.Read(buf.data(), buf.size());
      if (n <= 0) break;
      const bool more = s.Feed(buf.data(), static_cast<std::size_t>(n));
      if (!more) break;
      s.Flush();
      if (s.startTls && !s.Handshake()) break;
    }
    if (FILE* log = std::fopen(logPath, "a")) {
      std::fprintf(log, "session %d messages %d data %lld recipients %d%s\n", number, s.messages, s.data,
                   s.recipients, s.ssl != nullptr ? " tls" : "");
      std::fclose(log);
    }
    s.Flush();
    if (s.ssl != nullptr) {
      SSL_shutdown(s.ssl);
      SSL_free(s.ssl);
    }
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
  if (argc == 4 && std::strcmp(argv[1], "serve") == 0) return Serve(std::atoi(argv[2]), argv[3], nullptr, nullptr);
  if (argc == 6 && std::strcmp(argv[1], "serve") == 0) return Serve(std::atoi(argv[2]), argv[3], argv[4], argv[5]);
  if (argc == 4 && std::strcmp(argv[1], "ceiling") == 0) return Ceiling(std::atoi(argv[2]), std::atoll(argv[3]));
  std::fprintf(stderr, "usage: bench_sink serve PORT LOGFILE [CERT KEY] | ceiling PORT BYTES\n");
  return 2;
}
