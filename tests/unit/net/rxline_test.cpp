// Line reads look for the line end in the ring itself and copy only the line. These tests hold
// them to the plain method (peek up to size - 1 bytes into the buffer, look for LF there, then
// read that many bytes): the same answers, the same buffer texts and the same trace, piece by
// piece, for lines longer than the ring, lines split across a refill, NUL bytes, and rings
// whose bytes run across the end of the array.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "net/ring.h"
#include "net/stream.h"
#include "net/vsocket.h"
#include "platform/platform.h"

namespace zov::net {
namespace {

// The plain method, built from the peek and the read.
int PlainReadAvailableLine(const Port& p, char* buffer, int size) {
  if (size < 1) return 0;
  buffer[0] = '\0';
  const int peeked = PortPeek(p, buffer, size - 1);
  if (peeked <= 0) return peeked;
  int take = peeked;
  for (int i = 0; i < peeked; ++i) {
    if (buffer[i] == '\n') {
      take = i + 1;
      break;
    }
  }
  const int r = PortRead(p, buffer, take);
  if (r <= 0) return r;
  buffer[r] = '\0';
  return r;
}

int PlainReadLine(const Port& p, char* buffer, int size, int firstWait, int nextWait) {
  if (size < 1) return 0;
  buffer[0] = '\0';
  if (PortWaitReadable(p, firstWait) == 0) return 0;
  int r = PlainReadAvailableLine(p, buffer, size);
  if (r <= 0) return r;
  int total = r;
  for (;;) {
    if (total >= size - 1) return total;
    if (buffer[total - 1] == '\n') return total;
    if (PortWaitReadable(p, nextWait) == 0) return total;
    r = PlainReadAvailableLine(p, buffer + total, size - total);
    if (r == 0) return total;
    if (r < 0) {
      if (r == VS_CLOSED && p.in->SourceFile != 0) {
        buffer[total] = '\0';
        return total;
      }
      return r;
    }
    total += r;
  }
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Message text with the awkward cases: empty lines, LF without CR, lines just under, at and
// over the ring's 8191 bytes and over twice that, NUL bytes, and a last line without LF.
std::string Awkward(std::uint32_t seed, bool endWithoutLf, bool longLines = true) {
  std::mt19937 rng(seed);
  const int lengths[] = {0, 1, 2, 5, 76, 998, 4095, 8189, 8190, 8191, 8192, 8193, 12000, 16384, 20001};
  std::string text;
  for (int i = 0; i < 60; ++i) {
    const int n = (longLines && rng() % 3 == 0) ? lengths[rng() % std::size(lengths)] : static_cast<int>(rng() % 90);
    for (int k = 0; k < n; ++k) {
      const unsigned v = rng() % 97;
      text += v == 0 ? '\0' : v == 1 ? '\r' : static_cast<char>('A' + v % 26);
    }
    text += (rng() % 5 == 0) ? "\n" : "\r\n";
  }
  if (endWithoutLf) text += "last line without its end";
  return text;
}

struct Side {
  std::unique_ptr<Input> in = std::make_unique<Input>();
  Port port{};
  std::string tracePath;
};

class RxLine : public ::testing::Test {
 protected:
  void SetUp() override { os::Hooks() = os::Defaults(); }
  void TearDown() override {
    for (Side* s : {&fast_, &plain_}) {
      DetachSourceFile(*s->in);
      if (s->in->TraceFile != 0) os::Hooks().fileClose(s->in->TraceFile);
      std::remove(s->tracePath.c_str());
    }
    std::remove(source_.c_str());
  }

  std::string Temp(const std::string& name) {
    return ::testing::TempDir() + "zov_rxline_" + name + "_" + std::to_string(reinterpret_cast<std::uintptr_t>(this));
  }

  void Open(Side& s, const std::string& name) {
    *s.in = Input{};
    ASSERT_EQ(AttachSourceFile(*s.in, source_.c_str()), VS_OK);
    s.tracePath = Temp(name);
    s.in->TraceFile = os::Hooks().fileCreate(s.tracePath.c_str());
    ASSERT_GT(s.in->TraceFile, 0);
    s.port = Port{s.in.get(), os::kNoSock, 1};
  }

  // Reads the whole source through both methods; peekEvery > 0 puts a short look-ahead (as the
  // header decoder makes) before every peekEvery-th line.
  void Compare(const std::string& text, int size, int peekEvery) {
    source_ = Temp("source");
    {
      std::ofstream out(source_, std::ios::binary);
      out << text;
    }
    Open(fast_, "fast");
    Open(plain_, "plain");
    std::vector<char> a(static_cast<std::size_t>(size) + 8, 'x');
    std::vector<char> b(static_cast<std::size_t>(size) + 8, 'y');
    int lines = 0;
    for (int guard = 0; guard < 200000; ++guard) {
      if (peekEvery > 0 && guard % peekEvery == 0) {
        char pa[8] = {};
        char pb[8] = {};
        const int n = 3 + guard % 3;
        ASSERT_EQ(PortPeek(fast_.port, pa, n), PortPeek(plain_.port, pb, n));
        ASSERT_EQ(std::memcmp(pa, pb, sizeof pa), 0);
      }
      const int ra = PortReadLine(fast_.port, a.data(), size, 0, 0);
      const int rb = PlainReadLine(plain_.port, b.data(), size, 0, 0);
      ASSERT_EQ(ra, rb) << "line " << lines;
      if (ra < 0) break;
      ASSERT_EQ(std::string(a.data(), static_cast<std::size_t>(ra) + 1), std::string(b.data(), static_cast<std::size_t>(rb) + 1))
          << "line " << lines;
      ++lines;
    }
    EXPECT_GT(lines, 60);
    os::Hooks().fileClose(fast_.in->TraceFile);
    os::Hooks().fileClose(plain_.in->TraceFile);
    fast_.in->TraceFile = plain_.in->TraceFile = 0;
    const std::string traceA = ReadAll(fast_.tracePath);
    EXPECT_EQ(traceA, ReadAll(plain_.tracePath));
    EXPECT_NE(traceA.find("R: "), std::string::npos);
  }

  std::string source_;
  Side fast_, plain_;
};

TEST_F(RxLine, SameLinesAndTraceAsPeekingTheWholeRing) {
  struct Case {
    int size;       // buffer of the line read
    int peekEvery;  // look-ahead before every n-th line, 0 = none
    bool endWithoutLf;
    bool longLines;
  };
  const Case cases[] = {
      {8192, 0, false, true},   // the retrieval's read (kReplyRoom)
      {8192, 2, true, true},    // with header look-ahead, last line without LF
      {16386, 0, true, true},   // a buffer larger than the ring: still 8191 bytes at most per peek
      {100, 3, false, true},    // lines longer than the buffer come in buffer-sized pieces
      {3, 0, true, false},      // two bytes a read
  };
  std::uint32_t seed = 11;
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + " peekEvery " + std::to_string(c.peekEvery));
    Compare(Awkward(seed++, c.endWithoutLf, c.longLines), c.size, c.peekEvery);
    TearDown();
    SetUp();
  }
}

// The ring keeps its bytes where they are until they are taken; a ring whose bytes run
// across the end of the array finds the LF and takes the line in order wherever it lies.
TEST_F(RxLine, LineAcrossTheEndOfTheRing) {
  const std::string bytes = std::string(40, 'a') + "\r\n" + std::string(30, 'b') + "\n" + std::string(25, 'c');
  for (int head : {kRingSize - 1, kRingSize - 10, kRingSize - 41, kRingSize - 42, kRingSize - 43, kRingSize - 72,
                   kRingSize - 73, kRingSize - 74, 0}) {
    SCOPED_TRACE("head " + std::to_string(head));
    Input in{};
    in.RingHead = in.RingTail = head;
    ASSERT_EQ(RingAppend(in, bytes.data(), static_cast<int>(bytes.size())), static_cast<int>(bytes.size()));
    ASSERT_EQ(RingCount(in), static_cast<int>(bytes.size()));
    char peek[128] = {};
    ASSERT_EQ(RingPeek(in, peek, 128), static_cast<int>(bytes.size()));
    EXPECT_EQ(std::string(peek, bytes.size()), bytes);

    const Port port{&in, os::kNoSock, 1};
    char line[256];
    ASSERT_EQ(PortReadAvailableLine(port, line, sizeof line), 42);
    EXPECT_EQ(std::string(line), std::string(40, 'a') + "\r\n");
    ASSERT_EQ(PortReadAvailableLine(port, line, sizeof line), 31);
    EXPECT_EQ(std::string(line), std::string(30, 'b') + "\n");
    // No LF in what is left: the part of a line that is there, which empties the ring.
    ASSERT_EQ(PortReadAvailableLine(port, line, 10), 9);
    EXPECT_EQ(std::string(line), std::string(9, 'c'));
    ASSERT_EQ(PortReadAvailableLine(port, line, sizeof line), 16);
    EXPECT_EQ(std::string(line), std::string(16, 'c'));
    EXPECT_EQ(RingCount(in), 0);
    EXPECT_EQ(in.RingHead, 0);
    EXPECT_EQ(in.RingTail, 0);
  }
}

TEST_F(RxLine, TakeAndPeekAcrossTheEndMatchAByteModel) {
  std::mt19937 rng(5);
  Input in{};
  in.RingHead = in.RingTail = kRingSize - 300;
  std::string model;  // the bytes the ring should hold, in order
  int next = 0;
  for (int step = 0; step < 4000; ++step) {
    if (rng() % 2 == 0) {
      const int room = kRingSize - 1 - static_cast<int>(model.size());
      const int n = room > 0 ? static_cast<int>(rng() % static_cast<unsigned>(room < 700 ? room + 1 : 700)) : 0;
      std::string add;
      for (int i = 0; i < n; ++i) add += static_cast<char>('!' + (next++ % 90));
      ASSERT_EQ(RingAppend(in, add.data(), n), n);
      model += add;
    } else {
      const int n = static_cast<int>(rng() % 900);
      std::vector<char> peek(static_cast<std::size_t>(n) + 1), take(static_cast<std::size_t>(n) + 1);
      const int expected = n < static_cast<int>(model.size()) ? n : static_cast<int>(model.size());
      ASSERT_EQ(RingPeek(in, peek.data(), n), expected);
      ASSERT_EQ(RingTake(in, take.data(), n), expected);
      ASSERT_EQ(std::string(peek.data(), static_cast<std::size_t>(expected)), model.substr(0, static_cast<std::size_t>(expected)));
      ASSERT_EQ(std::string(take.data(), static_cast<std::size_t>(expected)), model.substr(0, static_cast<std::size_t>(expected)));
      model.erase(0, static_cast<std::size_t>(expected));
      if (model.empty()) {
        ASSERT_EQ(in.RingHead, 0);  // a take that empties the ring puts both positions back
        ASSERT_EQ(in.RingTail, 0);
        in.RingHead = in.RingTail = static_cast<int>(rng() % kRingSize);  // start anywhere again
      }
    }
    ASSERT_EQ(RingCount(in), static_cast<int>(model.size()));
  }
}

}  // namespace
}  // namespace zov::net
