// The memory registry: block layout and guards, refusals and their log lines, damaged blocks,
// AllocAndCopy, and the block count seen through the statistics export.
#include <cstddef>
#include <cstring>

#include "frame/registry.h"
#include "frame_fixture.h"

namespace {

using zovtest::FrameTest;
using zovtest::ReadFile;

class RegistryTest : public FrameTest {
 protected:
  void SetUp() override {
    FrameTest::SetUp();
    log_ = OpenLog(0);
  }
  std::string Log() { return ReadFile(log_); }
  std::filesystem::path log_;
};

TEST_F(RegistryTest, BlockIsZeroFilledBetweenItsGuards) {
  const int before = ZovStatistics(0, 1001);
  char* p = zov::AllocateMemory(0, 1, 10);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[-1], 'U');
  for (int i = 0; i < 10; ++i) EXPECT_EQ(p[i], 0) << i;
  EXPECT_EQ(p[10], 'z');
  EXPECT_EQ(p[11], 0);
  // The usable area is aligned for any type: channel records live in these blocks.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignof(std::max_align_t), 0u);
  EXPECT_EQ(zov::MemoryPointer(zov::SlotOf(0, 1)), p);
  EXPECT_EQ(zov::MemorySize(zov::SlotOf(0, 1)), 10);
  EXPECT_EQ(zov::CheckMemory(zov::SlotOf(0, 1)), 1);
  EXPECT_EQ(ZovStatistics(0, 1001), before + 1);

  EXPECT_EQ(zov::FreeMemory(zov::SlotOf(0, 1)), 1);
  EXPECT_EQ(ZovStatistics(0, 1001), before);
  EXPECT_EQ(zov::MemoryPointer(zov::SlotOf(0, 1)), nullptr);
  EXPECT_EQ(zov::MemorySize(zov::SlotOf(0, 1)), 0);
  EXPECT_EQ(zov::FreeMemory(zov::SlotOf(0, 1)), zov::MEM_EMPTY);
  EXPECT_EQ(zov::CheckMemory(zov::SlotOf(0, 1)), zov::MEM_EMPTY);
  EXPECT_EQ(Log(), "");
}

TEST_F(RegistryTest, RefusalsAreLoggedWithTheirCodes) {
  ASSERT_NE(zov::AllocateMemory(0, 2, 4), nullptr);
  EXPECT_EQ(zov::AllocateMemory(0, 2, 4), nullptr);  // in use
  EXPECT_EQ(zov::AllocateMemory(0, 3, -1), nullptr);  // negative size
  EXPECT_EQ(zov::AllocateMemory(0, 3, zov::kMaxBlockSize + 1), nullptr);
  EXPECT_EQ(Log(),
            "AllocateMemory Error: Chan=0, Index=2, Code=-103\r\n"
            "AllocateMemory Error: Chan=0, Index=3, Code=-102\r\n"
            "AllocateMemory Error: Chan=0, Index=3, Code=-102\r\n");
  EXPECT_EQ(ZovStatistics(0, 1001), kChannels + 1);

  // Slot numbers past the registry: refused, and no record to log to.
  EXPECT_EQ(zov::AllocateMemory(128, 0, 4), nullptr);
  EXPECT_EQ(zov::CheckMemory(zov::kSlotCount), zov::MEM_BAD_SLOT);
  EXPECT_EQ(zov::FreeMemory(zov::kSlotCount), zov::MEM_BAD_SLOT);
  EXPECT_EQ(zov::MemoryPointer(zov::kSlotCount), nullptr);
}

TEST_F(RegistryTest, DamagedBlockIsReportedAndStaysAllocated) {
  char* first = zov::AllocateMemory(0, 1, 8);
  char* second = zov::AllocateMemory(0, 2, 8);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  first[8] = 'X';  // one byte past the usable area
  EXPECT_EQ(zov::CheckMemory(zov::SlotOf(0, 1)), zov::MEM_CORRUPTED);

  EXPECT_EQ(ZovDebug(-2, 0, nullptr, 0), 0);
  ASSERT_EQ(zovtest::Boxes().size(), 1u);
  EXPECT_EQ(zovtest::Boxes()[0].title, "Info");
  EXPECT_EQ(zovtest::Boxes()[0].text, "Memory Corrupted (ZovDebug): ID=1 Err=-106");

  // Freeing stops at the damaged block: it and the rest of the range stay.
  zov::FreeMemoryRange(0, 1, 10);
  EXPECT_EQ(Log(), "FreeMemory Error: Chan=0, Index=1, Code=-106\r\n");
  EXPECT_EQ(zov::MemoryPointer(zov::SlotOf(0, 1)), first);
  EXPECT_EQ(zov::MemoryPointer(zov::SlotOf(0, 2)), second);

  // Release still answers 1; the damaged block and the one after it stay counted.
  EXPECT_EQ(ZovRelease(), 1);
  EXPECT_EQ(ZovStatistics(0, 1001), 2);
  first[8] = 'z';
  EXPECT_EQ(zov::FreeMemory(zov::SlotOf(0, 1)), 1);
  EXPECT_EQ(zov::FreeMemory(zov::SlotOf(0, 2)), 1);
  EXPECT_EQ(ZovStatistics(0, 1001), 0);
}

TEST_F(RegistryTest, DamagedLowGuardIsFoundToo) {
  char* p = zov::AllocateMemory(2, 4, 3);
  ASSERT_NE(p, nullptr);
  p[-1] = 0;
  EXPECT_EQ(zov::CheckMemory(zov::SlotOf(2, 4)), zov::MEM_CORRUPTED);
  zov::CheckAllMemory("Test");
  ASSERT_EQ(zovtest::Boxes().size(), 1u);
  EXPECT_EQ(zovtest::Boxes()[0].text, "Memory Corrupted (Test): ID=26 Err=-106");
  p[-1] = 'U';
  EXPECT_EQ(zov::FreeMemory(zov::SlotOf(2, 4)), 1);
}

TEST_F(RegistryTest, AllocAndCopyCopiesReplacesAndRefusesEmptyText) {
  const int before = ZovStatistics(0, 1001);
  EXPECT_EQ(zov::AllocAndCopy(0, 3, ""), nullptr);
  EXPECT_EQ(zov::AllocAndCopy(0, 3, nullptr), nullptr);
  EXPECT_EQ(ZovStatistics(0, 1001), before);
  EXPECT_EQ(Log(),
            "AllocAndCopy Error 1: Chan=0, Index=3, Code=0\r\n"
            "AllocAndCopy Error 1: Chan=0, Index=3, Code=0\r\n");

  char* p = zov::AllocAndCopy(0, 3, "abc");
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "abc");
  EXPECT_EQ(zov::MemorySize(zov::SlotOf(0, 3)), 5);  // length + 2
  char* q = zov::AllocAndCopy(0, 3, "longer text");
  ASSERT_NE(q, nullptr);
  EXPECT_STREQ(q, "longer text");
  EXPECT_EQ(ZovStatistics(0, 1001), before + 1);  // the old block was freed
}

TEST_F(RegistryTest, EmptyBlockOfSizeZeroIsFreedWithItsChannel) {
  const int before = ZovStatistics(0, 1001);
  ASSERT_NE(zov::AllocateMemory(1, 10, 0), nullptr);
  EXPECT_EQ(zov::CheckMemory(zov::SlotOf(1, 10)), zov::MEM_EMPTY);
  EXPECT_EQ(ZovStatistics(0, 1001), before + 1);
  zov::FreeMemoryRange(1, 1, 10);
  EXPECT_EQ(ZovStatistics(0, 1001), before);
}

}  // namespace
