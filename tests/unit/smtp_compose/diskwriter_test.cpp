// The disk writer of the e-mail file: status lines dropped by WriteToDisk, every byte kept by
// WriteToDiskAll, and a failed write noted in the last opened log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/diskwriter.h"
#include "frame/log.h"
#include "platform/platform.h"

namespace zov {
namespace {

struct Write {
  int handle;
  std::string bytes;
};
std::vector<Write> gWrites;

class DiskWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gWrites.clear();
    savedLog_ = LastLogHandleValue();
    os::Hooks().fileWrite = [](int h, const void* d, int n) {
      gWrites.push_back({h, std::string(static_cast<const char*>(d), static_cast<std::size_t>(n))});
      return h == 13 ? -5 : n;  // handle 13 stands for a full disk
    };
  }
  void TearDown() override {
    os::Hooks() = os::Defaults();
    SetLastLogHandle(savedLog_);
  }
  std::int32_t savedLog_ = 0;
};

TEST_F(DiskWriterTest, StatusLineIsNotWritten) {
  EXPECT_EQ(WriteToDisk(7, "+OK 120 octets\r\n", 16), 0);
  EXPECT_TRUE(gWrites.empty());
  EXPECT_EQ(WriteToDisk(7, "+O\r\n", 4), 4);
  EXPECT_EQ(WriteToDisk(7, "Subject: +OK\r\n", 14), 14);
  ASSERT_EQ(gWrites.size(), 2u);
  EXPECT_EQ(gWrites[1].bytes, "Subject: +OK\r\n");
}

TEST_F(DiskWriterTest, WriteAllKeepsEveryLine) {
  EXPECT_EQ(WriteToDiskAll(7, "+OK is message text\r\n", 21), 21);
  ASSERT_EQ(gWrites.size(), 1u);
  EXPECT_EQ(gWrites[0].handle, 7);
  EXPECT_EQ(gWrites[0].bytes, "+OK is message text\r\n");
}

TEST_F(DiskWriterTest, FailureGoesToTheLastLog) {
  SetLastLogHandle(0);
  EXPECT_EQ(WriteToDisk(13, "line\r\n", 6), -5);
  EXPECT_EQ(gWrites.size(), 1u);  // no log: only the failed write itself
  SetLastLogHandle(21);
  EXPECT_EQ(WriteToDiskAll(13, "line\r\n", 6), -5);
  ASSERT_EQ(gWrites.size(), 3u);
  EXPECT_EQ(gWrites[2].handle, 21);
  EXPECT_EQ(gWrites[2].bytes, "WriteToDisk(13) error -5\r\n");
}

}  // namespace
}  // namespace zov
