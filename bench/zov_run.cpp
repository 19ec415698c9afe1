// bench/zov_run.cpp -- the library's side of every workload of bench/run_all.sh. One process
// runs one workload once; run_all.py times the whole process (wall and CPU time, peak RSS) the
// same way it times each peer, so process start and reading the input count for everyone.
//
//   zov_run w1   PORT FILE                 one session, one message with FILE attached
//   zov_run w1b  PORT COUNT BODYFILE       one session, COUNT messages, 3 recipients each
//   zov_run w4   PORT COUNT BODYFILE       the same with EHLO and the envelope pipelined
//                                          (MAIL FROM, the RCPT TOs and DATA in one send)
//   zov_run w2   PORT USER PASS N MAILDIR ATTDIR   POP3 retrieval of message N, decoded
//   zov_run w2b  MESSAGE MAILDIR ATTDIR    the same from a local file (source mode)
//   zov_run pop3-login PORT USER PASS      POP3 login and close only: the session's fixed cost
//   zov_run enc|dec|quote FILE             ZovEncodeBuffer / ZovDecodeBuffer / ZovQuoteBuffer
//                                          over the whole file, output written to stdout; the
//                                          seconds of the call alone go to stderr ("call S")
//   zov_run enc-stream|dec-stream|quote-stream FILE
//                                          the same export called once per block of about
//                                          64 KiB read from FILE, each block's output written
//                                          before the next is read, so memory stays small:
//                                          encode 57 * 1150 bytes (whole 57-byte lines),
//                                          decode the text up to the last CR of the block,
//                                          quote the text up to the last LF of the block (it
//                                          stops at a NUL as the one call does); the output is
//                                          the one call's, byte for byte; "call S" is the sum
//                                          of the calls
//
// The timing table is set for speed as a host may: step delay (integer parameter 1) 0 and
// poll interval (13) 1 ms; the poll interval reaches the sockets at the next ZovAttach, so
// the program sets it, releases and attaches again.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zovml.h"

namespace {

bool ReadFile(const char* path, std::vector<char>& out) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  std::fseek(f, 0, SEEK_END);
  const long size = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  out.resize(static_cast<std::size_t>(size) + 1);
  const bool ok = std::fread(out.data(), 1, static_cast<std::size_t>(size), f) == static_cast<std::size_t>(size);
  std::fclose(f);
  out[static_cast<std::size_t>(size)] = '\0';
  out.resize(static_cast<std::size_t>(size));
  return ok;
}

int Fail(const char* what, int code) {
  std::fprintf(stderr, "zov_run: %s answered %d\n", what, code);
  return 1;
}

bool AttachForSpeed() {
  if (ZovAttach(1) != ZOV_ATTACH_OK) return false;
  ZovIntegerParam(0, ZOV_STEP_DELAY, 0);
  ZovIntegerParam(0, ZOV_POLL_INTERVAL, 1);
  ZovRelease();
  if (ZovAttach(1) != ZOV_ATTACH_OK) return false;
  ZovIntegerParam(0, ZOV_STEP_DELAY, 0);
  return true;
}

// A buffer of n bytes that nothing has written yet: the whole-file modes touch each page once,
// as the C peers do with malloc (a std::vector would zero-fill it first).
struct RawBuffer {
  explicit RawBuffer(std::size_t n) : data(static_cast<char*>(std::malloc(n))) {}
  ~RawBuffer() { std::free(data); }
  RawBuffer(const RawBuffer&) = delete;
  RawBuffer& operator=(const RawBuffer&) = delete;
  char* data;
};

int Codec(const char* mode, const char* path) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return Fail("reading the input", -1);
  std::fseek(f, 0, SEEK_END);
  const long length = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  // The data stays NUL-terminated for ZovQuoteBuffer.
  RawBuffer in(static_cast<std::size_t>(length) + 1);
  const bool read = in.data != nullptr &&
                    std::fread(in.data, 1, static_cast<std::size_t>(length), f) == static_cast<std::size_t>(length);
  std::fclose(f);
  if (!read) return Fail("reading the input", -1);
  in.data[length] = '\0';
  const auto n = static_cast<std::int32_t>(length);
  std::int32_t written = 0;
  const bool enc = std::strcmp(mode, "enc") == 0, dec = std::strcmp(mode, "dec") == 0;
  // Quote: every byte may become three characters; a NUL follows.
  const std::size_t size = enc ? static_cast<std::size_t>(n) / 57 * 78 + 90
                         : dec ? static_cast<std::size_t>(n) / 4 * 3 + 8
                               : static_cast<std::size_t>(n) * 3 + 8;
  // The output buffer is touched before the clock starts (not with 0: malloc + memset 0 may
  // become calloc, which touches nothing), as in the C peers.
  RawBuffer out(size);
  if (out.data == nullptr) return Fail("allocating the output", -1);
  std::memset(out.data, 1, size);
  const auto t0 = std::chrono::steady_clock::now();
  if (enc) {
    written = ZovEncodeBuffer(in.data, out.data, n);
  } else if (dec) {
    written = ZovDecodeBuffer(in.data, out.data, n);
  } else {
    written = ZovQuoteBuffer(in.data, out.data, static_cast<std::int32_t>(size));
  }
  const auto t1 = std::chrono::steady_clock::now();
  if (written < 0) return Fail(mode, written);
  std::fprintf(stderr, "call %.6f\n", std::chrono::duration<double>(t1 - t0).count());
  std::fwrite(out.data, 1, static_cast<std::size_t>(written), stdout);
  return 0;
}

// Block sizes of the streamed modes: whole 57-byte lines for the encoder, 64 KiB of text for
// the others.
constexpr std::size_t kEncodeBlock = 57 * 1150;
constexpr std::size_t kTextBlock = 64 * 1024;

// Reads until the buffer holds `want` bytes from `have` on or the file ends; answers the new fill.
std::size_t Fill(FILE* f, std::vector<char>& buf, std::size_t have, std::size_t want) {
  if (buf.size() < have + want + 1) buf.resize(have + want + 1);
  return have + std::fread(buf.data() + have, 1, want, f);
}

int CodecStream(const char* mode, const char* path) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return Fail("reading the input", -1);
  const bool enc = std::strcmp(mode, "enc-stream") == 0, dec = std::strcmp(mode, "dec-stream") == 0;
  std::vector<char> in, out;
  double seconds = 0;
  std::size_t have = 0;  // bytes in `in` not yet given to the export
  bool atEnd = false, stopped = false;
  while (!stopped && !(atEnd && have == 0)) {
    const std::size_t want = enc ? kEncodeBlock - have : kTextBlock;
    const std::size_t filled = atEnd ? have : Fill(f, in, have, want);
    if (filled < have + want) atEnd = true;
    // How much of the buffer this call takes; the rest waits for the next block.
    std::size_t take = filled;
    if (!atEnd && !enc) {
      const char cut = dec ? '\r' : '\n';
      std::size_t i = filled;
      while (i > 0 && in[i - 1] != cut) --i;
      // The decoder gets the text before the CR (its line ends there anyway), the quoter whole
      // lines; with no such cut yet the next block is added to this one.
      take = i == 0 ? 0 : dec ? i - 1 : i;
      if (take == 0) {
        have = filled;
        continue;
      }
    }
    const auto n = static_cast<std::int32_t>(take);
    const std::size_t size = enc ? take / 57 * 78 + 90 : dec ? take / 4 * 3 + 8 : take * 3 + 8;
    if (out.size() < size) out.resize(size);
    const char saved = in[take];
    in[take] = '\0';  // the quoter reads up to a NUL
    const auto t0 = std::chrono::steady_clock::now();
    std::int32_t written;
    if (enc) {
      written = ZovEncodeBuffer(in.data(), out.data(), n);
    } else if (dec) {
      written = ZovDecodeBuffer(in.data(), out.data(), n);
    } else {
      written = ZovQuoteBuffer(in.data(), out.data(), static_cast<std::int32_t>(size));
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    in[take] = saved;
    if (written < 0) {
      std::fclose(f);
      return Fail(mode, written);
    }
    std::fwrite(out.data(), 1, static_cast<std::size_t>(written), stdout);
    // The one call over the whole file ends at the first NUL: so does the stream.
    if (!enc && !dec && std::memchr(in.data(), '\0', take) != nullptr) stopped = true;
    std::memmove(in.data(), in.data() + take, filled - take);
    have = filled - take;
  }
  std::fclose(f);
  std::fprintf(stderr, "call %.6f\n", seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: zov_run w1|w1b|w2|w2b|enc|dec|quote|enc-stream|dec-stream|quote-stream ARGS...\n");
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "enc" || mode == "dec" || mode == "quote") return Codec(argv[1], argv[2]);
  if (mode == "enc-stream" || mode == "dec-stream" || mode == "quote-stream") return CodecStream(argv[1], argv[2]);
  if (!AttachForSpeed()) return Fail("ZovAttach", -1);
  int rc = 0;
  if ((mode == "w1" && argc == 4) || ((mode == "w1b" || mode == "w4") && argc == 5)) {
    ZovIntegerParam(0, ZOV_SMTP_PORT, std::atoi(argv[2]));
    if (mode == "w4") {
      ZovIntegerParam(0, ZOV_USE_EHLO, 1);
      ZovIntegerParam(0, ZOV_PIPELINING, 1);
      ZovIntegerParam(0, ZOV_TOLERATE_REFUSAL, 1);  // DATA goes with the envelope
    }
    if (const int r = ZovSmtpConnect(0, "127.0.0.1", "Me <me@example.org>", nullptr); r != 0)
      return Fail("ZovSmtpConnect", r);
    if (mode == "w1") {
      const int r = ZovSendEmail(0, "<you@example.org>", nullptr, nullptr, "bench",
                                 "Hello,\r\nthe attachment follows.\r\n", argv[3]);
      if (r != 0) rc = Fail("ZovSendEmail", r);
    } else {
      std::vector<char> body;
      if (!ReadFile(argv[4], body)) return Fail("reading the body", -1);
      body.push_back('\0');
      const int count = std::atoi(argv[3]);
      char subject[64];
      for (int i = 0; i < count && rc == 0; ++i) {
        std::snprintf(subject, sizeof subject, "bench message %d", i + 1);
        const int r = ZovSendEmail(0, "<a@example.org>;<b@example.org>;<c@example.org>", nullptr, nullptr,
                                   subject, body.data(), nullptr);
        if (r != 0) rc = Fail("ZovSendEmail", r);
      }
    }
  } else if (mode == "w2" && argc == 8) {
    ZovIntegerParam(0, ZOV_POP3_PORT, std::atoi(argv[2]));
    if (const int r = ZovPop3Connect(0, "127.0.0.1", argv[3], argv[4]); r < 0) return Fail("ZovPop3Connect", r);
    const int r = ZovGetEmailFile(0, std::atoi(argv[5]), "message.txt", argv[6], argv[7]);
    if (r < 0) rc = Fail("ZovGetEmailFile", r);
  } else if (mode == "pop3-login" && argc == 5) {
    ZovIntegerParam(0, ZOV_POP3_PORT, std::atoi(argv[2]));
    if (const int r = ZovPop3Connect(0, "127.0.0.1", argv[3], argv[4]); r < 0) return Fail("ZovPop3Connect", r);
  } else if (mode == "w2b" && argc == 5) {
    if (const int r = ZovPop3Source(0, argv[2]); r < 0) return Fail("ZovPop3Source", r);
    const int r = ZovGetEmailFile(0, 1, "message.txt", argv[3], argv[4]);
    if (r < 0) rc = Fail("ZovGetEmailFile", r);
  } else {
    std::fprintf(stderr, "zov_run: bad arguments for %s\n", argv[1]);
    rc = 2;
  }
  ZovClose(0);
  ZovRelease();
  return rc;
}
