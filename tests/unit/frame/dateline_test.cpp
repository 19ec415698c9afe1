// The Date header line for fixed local times and zones, read through a hooked clock.
#include <cstring>
#include <string>

#include "frame/dateline.h"
#include "frame/params.h"
#include "frame_fixture.h"

namespace {

using zovtest::FrameTest;

zov::os::LocalTime fixedTime{};
void FixedLocalTime(zov::os::LocalTime* out) { *out = fixedTime; }

class DateLineTest : public FrameTest {
 protected:
  void SetUp() override {
    FrameTest::SetUp();
    zov::os::Hooks().localTime = &FixedLocalTime;
    ZovStringParam(0, ZOV_TIME_ZONE, "");  // compute the zone again
  }
  void TearDown() override {
    ZovStringParam(0, ZOV_TIME_ZONE, "");
    FrameTest::TearDown();
  }
  static std::string Line() {
    char out[64];
    std::memset(out, '#', sizeof out);
    const int n = zov::DateLine(out);
    EXPECT_EQ(n, static_cast<int>(std::strlen(out)));
    return out;
  }
};

struct ZoneCase {
  std::int32_t bias;
  int daylight;
  const char* zone;
};

TEST_F(DateLineTest, ZoneFromBiasAndDaylight) {
  fixedTime = {2007, 8, 2, 7, 9, 5, 3, 0, 0};
  const ZoneCase cases[] = {
      {-120, 0, "+0200"},  // two hours east of UTC
      {300, 1, "-0400"},   // five hours west, daylight time in effect
      {300, 0, "-0500"},
      {0, 0, "+0000"},
      {0, 1, "+0100"},
      {-330, 0, "+0530"},  // zones off the whole hour keep their minutes
      {210, 0, "-0330"},
      {210, 1, "-0230"},
      {-345, 0, "+0545"},
      {30, 1, "+0030"},
      {-720, 1, "+1300"},
  };
  for (const ZoneCase& c : cases) {
    ZovStringParam(0, ZOV_TIME_ZONE, "");
    fixedTime.biasMinutes = c.bias;
    fixedTime.daylight = c.daylight;
    EXPECT_EQ(Line(), std::string("Date: Tue, 7 Aug 2007 9:05:03 ") + c.zone) << c.bias << "/" << c.daylight;
  }
}

TEST_F(DateLineTest, FieldsAndPadding) {
  fixedTime = {2026, 12, 6, 31, 23, 59, 9, -60, 0};
  EXPECT_EQ(Line(), "Date: Sat, 31 Dec 2026 23:59:09 +0100");
  ZovStringParam(0, ZOV_TIME_ZONE, "");
  fixedTime = {2024, 1, 0, 1, 0, 0, 0, -60, 0};
  EXPECT_EQ(Line(), "Date: Sun, 1 Jan 2024 0:00:00 +0100");
}

TEST_F(DateLineTest, ComputedZoneIsKeptUntilResetAndSetZoneIsUsedAsGiven) {
  fixedTime = {2007, 8, 2, 7, 9, 5, 3, -120, 0};
  EXPECT_EQ(Line(), "Date: Tue, 7 Aug 2007 9:05:03 +0200");
  fixedTime.biasMinutes = 300;  // the zone already computed stays
  EXPECT_EQ(Line(), "Date: Tue, 7 Aug 2007 9:05:03 +0200");
  EXPECT_EQ(ZovStringParam(0, ZOV_TIME_ZONE, "EST"), 3);
  EXPECT_EQ(Line(), "Date: Tue, 7 Aug 2007 9:05:03 EST");
  EXPECT_EQ(ZovStringParam(0, 69, ""), 0);
  EXPECT_EQ(Line(), "Date: Tue, 7 Aug 2007 9:05:03 -0500");
  // The longest zone text still fits the 64 bytes every caller gives.
  EXPECT_EQ(ZovStringParam(0, ZOV_TIME_ZONE, std::string(40, 'Z').c_str()), 31);
  fixedTime = {2007, 12, 3, 26, 23, 59, 59, 0, 0};
  EXPECT_EQ(Line(), "Date: Wed, 26 Dec 2007 23:59:59 " + std::string(31, 'Z'));
}

TEST_F(DateLineTest, DebugTypeMinus12GivesTheLine) {
  fixedTime = {2007, 8, 2, 7, 9, 5, 3, -120, 0};
  char buffer[100];
  EXPECT_EQ(ZovDebug(0, -12, buffer, 99), 0);
  EXPECT_STREQ(buffer, "Date: Tue, 7 Aug 2007 9:05:03 +0200");
  EXPECT_EQ(ZovDebug(0, -12, buffer, 10), 0);
  EXPECT_STREQ(buffer, "Date: Tue,");  // size characters and a terminator
}

}  // namespace
