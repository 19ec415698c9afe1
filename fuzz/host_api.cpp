// fuzz/host_api.cpp -- the host's side of the interface: any sequence of parameter, query
// and text calls with any codes, values, texts and buffer sizes: ZovIntegerParam,
// ZovStringParam, ZovDebug, ZovStatistics, ZovErrorText, ZovAttachmentParams and
// ZovVerifyFormat, on valid and invalid channel numbers.
//
// Input: a list of calls; each begins with an operation byte, then a channel byte, a 16-bit
// code, a 32-bit value or a size byte, then (for texts) a text up to the next NUL. Every host
// buffer is a heap block of exactly the room the call's description asks for (ZovDebug:
// size + 1 bytes; ZovErrorText: size bytes, the terminator counted), so ASan sees a byte
// written past it; every text copied out must be terminated within that room. String codes
// that name files (20 log, 41 text block, 2001 directory check) are left out: those are the
// host's own paths.
#include <cstring>
#include <string>

#include "fuzz_support.h"

namespace {

struct Reader {
  const std::uint8_t* p;
  std::size_t n;
  std::uint8_t Byte() { return n > 0 ? (--n, *p++) : 0; }
  std::int32_t Int32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(Byte()) << (8 * i);
    return static_cast<std::int32_t>(v);
  }
  std::int32_t Code() { return static_cast<std::int16_t>(Byte() | (Byte() << 8)); }
  std::string Text() {
    std::string s;
    while (n > 0 && *p != 0 && s.size() < 2000) s += static_cast<char>(Byte());
    Byte();  // the NUL
    return s;
  }
};

std::int32_t Channel(std::uint8_t b) {
  if (b < 200) return b & 1;       // the two attached channels, mostly
  return static_cast<std::int8_t>(b) * 3;  // out of range, negative included
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zovfuzz::gAllowedRoot = "/nonexistent-zov-fuzz-root";  // no call here may create a file
  zovfuzz::AttachQuietly(2);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  zovfuzz::SetInput(nullptr, 0);
  Reader in{data, size};
  for (int calls = 0; calls < 64 && in.n > 0; ++calls) {
    const std::uint8_t op = in.Byte();
    const std::int32_t ch = Channel(in.Byte());
    switch (op % 7) {
      case 0: {
        const std::int32_t code = in.Code();
        const std::int32_t value = in.Int32();
        // Timing values are fake milliseconds here; keep the waits of later targets short.
        if (code == 1 || code == 2 || code == 3 || code == 13) break;
        ZovIntegerParam(ch, code, value);
        break;
      }
      case 1: {
        const std::int32_t code = in.Code();
        const std::string text = in.Text();
        if (code == ZOV_LOG_FILE || code == ZOV_SAVE_TEXT_BLOCK || code == ZOV_CHECK_DIRECTORY) break;
        ZovStringParam(ch, code, text.c_str());
        break;
      }
      case 2: {
        const std::int32_t type = in.Code();
        const int room = in.Byte();
        char* buffer = static_cast<char*>(std::malloc(static_cast<std::size_t>(room) + 1));
        std::memset(buffer, 'q', static_cast<std::size_t>(room) + 1);
        const std::int32_t rc = ZovDebug(ch, type, buffer, room);
        zovfuzz::Check(rc <= room, "ZovDebug answered more than the room", std::to_string(type));
        zovfuzz::CheckTerminated(buffer, static_cast<std::size_t>(room) + 1, "ZovDebug text");
        std::free(buffer);
        break;
      }
      case 3:
        ZovStatistics(ch, in.Code());
        break;
      case 4: {
        const std::int32_t code = in.Int32() % 12000;
        const int room = in.Byte();
        char* buffer = static_cast<char*>(std::malloc(room == 0 ? 1 : static_cast<std::size_t>(room)));
        const std::int32_t rc = ZovErrorText(ch, code, buffer, room);
        if (room > 0 && rc >= 0) {
          zovfuzz::Check(rc < room, "ZovErrorText answered more than size - 1");
          zovfuzz::CheckTerminated(buffer, static_cast<std::size_t>(room), "ZovErrorText text");
        }
        std::free(buffer);
        break;
      }
      case 5: {
        const std::string a = in.Text(), b = in.Text(), c = in.Text(), d = in.Text();
        const std::uint8_t nulls = in.Byte();
        ZovAttachmentParams((nulls & 1) ? nullptr : a.c_str(), (nulls & 2) ? nullptr : b.c_str(),
                            (nulls & 4) ? nullptr : c.c_str(), (nulls & 8) ? nullptr : d.c_str());
        break;
      }
      default: {
        const std::string text = in.Text();
        ZovVerifyFormat(text.c_str());
        break;
      }
    }
  }
  // The library-wide settings go back to what the other calls expect.
  ZovAttachmentParams(nullptr, nullptr, nullptr, nullptr);
  return 0;
}
