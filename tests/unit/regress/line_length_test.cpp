// Integer parameter 17 sets the hard line length to the value (at most 16380) and the soft
// one to 25 less. Found by the host_api fuzz target: the value -2147483648 made "value - 25"
// overflow a signed 32-bit integer (undefined behaviour; in practice the soft length wrapped
// to a huge positive number above the hard one). Under UBSan (scripts/sanitize.sh asan) the
// overflow itself is reported; in any build the two lengths must keep their order.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "frame/params.h"
#include "platform/platform.h"
#include "zovml.h"

namespace {

void NoBox(const char*, const char*) {}

TEST(Regress, LineLengthParameterNeverOverflowsAndKeepsSoftBelowHard) {
  zov::os::Hooks().messageBox = NoBox;
  ASSERT_EQ(ZovAttach(1), ZOV_ATTACH_OK);
  const std::int32_t values[] = {std::numeric_limits<std::int32_t>::min(),
                                 std::numeric_limits<std::int32_t>::min() + 24, -1, 0, 25, 500,
                                 16380, std::numeric_limits<std::int32_t>::max()};
  for (std::int32_t v : values) {
    SCOPED_TRACE(v);
    ZovIntegerParam(0, ZOV_LINE_LENGTH, v);
    const std::int32_t hard = zov::Timing(zov::kHardLineLength);
    const std::int32_t soft = zov::Timing(zov::kSoftLineLength);
    EXPECT_LE(hard, 16380);
    EXPECT_LT(soft, hard);
  }
  ZovIntegerParam(0, ZOV_LINE_LENGTH, 500);
  EXPECT_EQ(zov::Timing(zov::kHardLineLength), 500);
  EXPECT_EQ(zov::Timing(zov::kSoftLineLength), 475);
  // The defaults again (library-wide settings outlive ZovRelease).
  zov::SetTiming(zov::kHardLineLength, 1000);
  zov::SetTiming(zov::kSoftLineLength, 900);
  ZovRelease();
  zov::os::Hooks() = zov::os::Defaults();
}

}  // namespace
