// The attachment parameter sets (AttachmentParams, AppendSubString, stGetPointer, the
// statistics dump) and the stand-alone address check VerifyFormat.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "exports/api.h"
#include "frame/params.h"
#include "frame/paramsets.h"
#include "zovml.h"

namespace {

// Base for the tests that touch the shared parameter sets. These sets and their row count outlive
// a single test, so both SetUp and TearDown empty them; without that, rows left by one test would
// use up the four places of the next.
class ParamSetsTest : public ::testing::Test {
 protected:
  // A null content type is the call that clears the sets, and it answers 1. A fatal assertion here
  // makes gtest skip the test body, so no test runs on sets that were not emptied.
  void SetUp() override { ASSERT_EQ(zov::AttachmentParams(nullptr, nullptr, nullptr, nullptr), 1); }
  void TearDown() override { zov::ResetParamSets(); }
  static std::string At(const zov::ParamSet& set, int i) {
    const char* p = zov::stGetPointer(set, i);
    return p ? std::string(p) : std::string("<none>");
  }
};

TEST_F(ParamSetsTest, FourRowsThenTheFifthIsRefused) {
  // Each accepted call adds one string to each of the four sets, so after call i the count is i +
  // 1 and index i in every set belongs to that call.
  for (int i = 0; i < 4; ++i) {
    const std::string ct = "Content-Type: t/" + std::to_string(i);
    EXPECT_EQ(zov::AttachmentParams(ct.c_str(), "E", "D", "X"), 1) << i;
    EXPECT_EQ(zov::ParamSetCountValue(), i + 1);
  }
  // The refusal answers 0 and must leave the count at 4 and the last row at "t/3"; index 4 still
  // has no string.
  EXPECT_EQ(zov::AttachmentParams("Content-Type: t/4", "E", "D", "X"), 0);
  EXPECT_EQ(zov::ParamSetCountValue(), 4);
  EXPECT_EQ(At(zov::ContentTypeSet, 0), "Content-Type: t/0");
  EXPECT_EQ(At(zov::ContentTypeSet, 3), "Content-Type: t/3");
  EXPECT_EQ(At(zov::ContentTypeSet, 4), "<none>");
  EXPECT_EQ(At(zov::ExtraLineSet, 2), "X");

  // A null content type empties everything.
  EXPECT_EQ(zov::AttachmentParams(nullptr, "E", "D", "X"), 1);
  // The other three arguments are ignored when the content type is null: no row is added from "E",
  // "D" and "X".
  EXPECT_EQ(zov::ParamSetCountValue(), 0);
  // Comparing whole structs with a zeroed one shows that clearing wipes the text and offsets too,
  // not just the counters.
  const zov::ParamSet zero{};
  EXPECT_EQ(std::memcmp(&zov::ContentTypeSet, &zero, sizeof zero), 0);
  EXPECT_EQ(std::memcmp(&zov::ExtraLineSet, &zero, sizeof zero), 0);
}

// A missing value still takes a place in its set. That keeps the sets in step: index 1 means the
// second call everywhere, even where the first call gave nothing.
TEST_F(ParamSetsTest, NullAndEmptyArgumentsAreStoredAsEmptyStrings) {
  EXPECT_EQ(zov::AttachmentParams("Content-Type: message/rfc822", nullptr, "", "Extra: 1"), 1);
  EXPECT_EQ(zov::AttachmentParams("", "Content-Transfer-Encoding: 7bit", nullptr, nullptr), 1);
  EXPECT_EQ(zov::ParamSetCountValue(), 2);
  EXPECT_EQ(At(zov::ContentTypeSet, 0), "Content-Type: message/rfc822");
  EXPECT_EQ(At(zov::ContentTypeSet, 1), "<none>");   // empty: the library's own choice
  EXPECT_EQ(At(zov::EncodingSet, 0), "<none>");
  EXPECT_EQ(At(zov::EncodingSet, 1), "Content-Transfer-Encoding: 7bit");
  // Both calls are counted here although the first one passed null.
  EXPECT_EQ(zov::EncodingSet.SubStrCount, 2);
  EXPECT_EQ(zov::EncodingSet.Offsets[1], 1);          // right after the empty string's NUL
  EXPECT_EQ(At(zov::DispositionSet, 0), "<none>");
  EXPECT_EQ(At(zov::ExtraLineSet, 0), "Extra: 1");
}

// The limit is 512 characters for a string put into an empty set. The content type is the first
// set to be filled, so its refusal ends the call before the other three are touched, and the row
// count stays 0.
TEST_F(ParamSetsTest, ContentTypeOf513CharactersStoresNothing) {
  const std::string big(513, 'c');
  EXPECT_EQ(zov::AttachmentParams(big.c_str(), "E", "D", "X"), 0);
  EXPECT_EQ(zov::ParamSetCountValue(), 0);
  for (const zov::ParamSet* s : {&zov::ContentTypeSet, &zov::EncodingSet, &zov::DispositionSet, &zov::ExtraLineSet})
    EXPECT_EQ(s->SubStrCount, 0);
  // Exactly 512 is accepted because the check refuses only lengths greater than the remaining
  // room. StringLength then reads 512, without the closing NUL.
  const std::string fits(512, 'c');
  EXPECT_EQ(zov::AttachmentParams(fits.c_str(), "E", "D", "X"), 1);
  EXPECT_EQ(zov::ContentTypeSet.StringLength, 512);
}

// The sets are filled in the order content type, encoding, disposition, extra line, and nothing is
// rolled back. Here "CT" is already stored when the 513-character encoding is refused, the last
// two sets are never reached, and the row count is not raised.
TEST_F(ParamSetsTest, LaterRefusalKeepsTheEarlierSetsAppended) {
  const std::string big(513, 'e');
  EXPECT_EQ(zov::AttachmentParams("CT", big.c_str(), "D", "X"), 0);
  EXPECT_EQ(zov::ParamSetCountValue(), 0);
  EXPECT_EQ(zov::ContentTypeSet.SubStrCount, 1);
  EXPECT_EQ(zov::EncodingSet.SubStrCount, 0);
  EXPECT_EQ(zov::DispositionSet.SubStrCount, 0);
}

TEST_F(ParamSetsTest, AppendSubStringLimitsAndLayout) {
  zov::ParamSet set{};
  EXPECT_EQ(zov::AppendSubString(set, "abc"), 1);
  EXPECT_EQ(zov::AppendSubString(set, "de"), 1);
  // "abc" fills indexes 0 to 2 with its NUL at 3, so "de" starts at 4 and its NUL is at 6.
  // StringLength is the last offset plus the last length, 4 + 2 = 6; the final NUL is left out.
  EXPECT_EQ(set.Offsets[0], 0);
  EXPECT_EQ(set.Offsets[1], 4);
  EXPECT_EQ(set.StringLength, 6);
  EXPECT_EQ(std::string(set.Strings, 7), std::string("abc\0de\0", 7));
  EXPECT_EQ(zov::AppendSubString(set, std::string(507, 'x').c_str()), -101);  // 507 > 512 - 6
  // 506 is exactly the room left, 512 - 6. The string starts at 7, after the NUL at 6, and 7 + 506
  // gives the 513 expected below.
  EXPECT_EQ(zov::AppendSubString(set, std::string(506, 'x').c_str()), 1);
  EXPECT_EQ(set.StringLength, 513);  // the NULs are not counted by the test: 2 bytes past 512
  // The closing NUL lies at index 513, so Strings has to hold at least 514 bytes. Keep that in
  // mind before changing its size.
  EXPECT_EQ(set.Strings[513], '\0');
  EXPECT_EQ(zov::AppendSubString(set, ""), -101);  // 0 > 512 - 513
  // Four null strings take little room but all four places, so the refusal of "x" is about places
  // (-102) and not about room (-101).
  zov::ParamSet four{};
  for (int i = 0; i < 4; ++i) ASSERT_EQ(zov::AppendSubString(four, nullptr), 1);
  EXPECT_EQ(zov::AppendSubString(four, "x"), -102);
  EXPECT_EQ(four.SubStrCount, 4);
}

TEST_F(ParamSetsTest, StGetPointerRange) {
  zov::ParamSet set{};
  zov::AppendSubString(set, "one");
  zov::AppendSubString(set, "two");
  EXPECT_EQ(At(set, 0), "one");
  EXPECT_EQ(At(set, 1), "two");
  // Index 2 equals the number of strings and is the first one out of range; negative indexes are
  // refused as well.
  EXPECT_EQ(At(set, 2), "<none>");
  EXPECT_EQ(At(set, -1), "<none>");
  EXPECT_EQ(At(set, 5), "<none>");
}

TEST_F(ParamSetsTest, DumpShowsTerminatorsAsDollars) {
  zov::ParamSet set{};
  zov::AppendSubString(set, "abc");
  zov::AppendSubString(set, "de");
  char out[1024];
  const int n = zov::FormatParamSetDump(set, out, sizeof out);
  // The text between the quotes has StringLength + 1 characters, here 7, because the last NUL is
  // shown too. That is why an empty set below still prints one dollar sign.
  const std::string want =
      "StringLength = 6\nSubStrCount = 2\nStrings = 'abc$de$'\r\nOffsets:  0  4 \n";
  EXPECT_EQ(std::string(out), want);
  EXPECT_EQ(n, static_cast<int>(want.size()));

  const zov::ParamSet empty{};
  ASSERT_GT(zov::FormatParamSetDump(empty, out, sizeof out), 0);
  EXPECT_STREQ(out, "StringLength = 0\nSubStrCount = 0\nStrings = '$'\r\nOffsets: \n");

  // With a size of 10 the dump is cut to 9 characters plus a NUL at index 9. The answer is the
  // number of characters written, not the full length that snprintf would report, and index 10
  // must keep its '#'.
  char small[20];
  std::memset(small, '#', sizeof small);
  const int m = zov::FormatParamSetDump(set, small, 10);
  EXPECT_EQ(m, 9);
  EXPECT_EQ(std::string(small), want.substr(0, 9));
  EXPECT_EQ(small[10], '#');
}

TEST_F(ParamSetsTest, ConcurrentCallsAppendWholeRows) {
  // The threads spin on this flag until all eight exist, which makes their calls likely to overlap
  // instead of running one after another.
  std::atomic<bool> go{false};
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop variable changes while threads are starting; go and
    // accepted can be references since the threads are joined before either goes out of scope.
    threads.emplace_back([t, &go, &accepted] {
      while (!go.load()) std::this_thread::yield();
      const std::string ct = "Content-Type: t/" + std::to_string(t);
      if (zov::AttachmentParams(ct.c_str(), "E", "D", "X") == 1) accepted.fetch_add(1);
      (void)zov::ParamSetCountValue();
    });
  }
  go.store(true);
  for (std::thread& th : threads) th.join();
  // Eight calls compete for four places, so exactly four must be accepted, whichever threads they
  // come from.
  EXPECT_EQ(accepted.load(), 4);
  EXPECT_EQ(zov::ParamSetCountValue(), 4);
  // Four different entries prove that no call was stored twice or overwritten by another, and the
  // prefix check below that no text was mixed up.
  std::set<std::string> types;
  for (int i = 0; i < 4; ++i) {
    types.insert(At(zov::ContentTypeSet, i));
    EXPECT_EQ(At(zov::EncodingSet, i), "E");
    EXPECT_EQ(At(zov::ExtraLineSet, i), "X");
  }
  EXPECT_EQ(types.size(), 4u);
  for (const std::string& t : types) EXPECT_EQ(t.rfind("Content-Type: t/", 0), 0u) << t;
}

TEST(VerifyFormat, Table) {
  struct Case { const char* address; int want; };
  // An empty pair of brackets and an empty string give different codes: "<>" answers
  // ZOV_NULL_POINTER, the same as a null address, while "" answers ZOV_EMPTY_ADDRESS.
  const Case cases[] = {
      {"John Smith <john.smith99@example.com>", 1},
      {"<a@b>", 1},
      {"<o'neil&co$/x_y-z@mail.example.org>", 1},
      {"<a@b.c>;broken", 1},                 // only the first entry counts
      {"<>", ZOV_NULL_POINTER},
      {"<@example.com>", ZOV_EMPTY_ADDRESS},
      {"<john@>", ZOV_EMPTY_ADDRESS},
      {"<john@@example.com>", ZOV_TOO_MANY_AT},
      {"<a@b@c>", ZOV_TOO_MANY_AT},
      {"<jo!hn@example.com>", ZOV_BAD_ADDRESS_CHAR},
      {"<john@example.com!>", ZOV_BAD_ADDRESS_CHAR},
      {"<john+tag@example.com>", ZOV_BAD_ADDRESS_CHAR},
      {"<john @example.com>", ZOV_BAD_ADDRESS_CHAR},
      {"<jo\r\nhn@example.com>", ZOV_BAD_ADDRESS_CHAR},
      {"<john.example.com>", ZOV_MISSING_AT},
      {"john@example.com>", ZOV_MISSING_LT},
      {"john@example.com", ZOV_MISSING_LT},
      {"x;<a@b.c>", ZOV_MISSING_LT},         // the "<" is after the separator
      {"<john@example.com", ZOV_MISSING_GT},
      {"<a@b.c;>", ZOV_MISSING_GT},          // the ">" is after the separator
      {"> <a@b.c", ZOV_MISSING_GT},          // the first ">" is before the "<"
      {"", ZOV_EMPTY_ADDRESS},
      {nullptr, ZOV_NULL_POINTER},
  };
  for (const Case& c : cases)
    EXPECT_EQ(zov::VerifyFormat(c.address), c.want) << (c.address ? c.address : "(null)");
}

}  // namespace

namespace {

TEST(VerifyFormat, UsesTheLibraryRecipientSeparator) {
  // The separator is a library-wide setting, so it is saved here and put back at the end. The
  // checks in between are EXPECT and not ASSERT, so a failed one does not skip the restore.
  const std::int32_t saved = zov::Timing(zov::kRecipientSeparator);
  zov::SetTiming(zov::kRecipientSeparator, ',');
  // The entry ends at the comma, so the '!' in "junk!" is never checked, though it would be
  // refused inside an address.
  EXPECT_EQ(zov::VerifyFormat("<a@b.c>,junk!"), 1);
  EXPECT_EQ(zov::VerifyFormat("x,<a@b.c>"), ZOV_MISSING_LT);
  EXPECT_EQ(zov::VerifyFormat("<a;b@c.d>"), ZOV_BAD_ADDRESS_CHAR);  // ';' is now inside the entry
  zov::SetTiming(zov::kRecipientSeparator, saved);
}

}  // namespace
