// Every allocation of the memory registry refused in turn: the function that asked answers
// -55 (string parameters 51 and 56 answer 0), the others keep working or answer documented
// codes, and after ZovRelease no block is left, neither in the registry nor on the platform.
#include <gtest/gtest.h>

#include <functional>

#include "sessions.h"

namespace faults {
namespace {

struct Phase {
  const char* name;
  int refusal;  // what the call answers when its allocation is refused
  std::function<int()> call;
};

class AllocFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallHooks();
    NoTarget();
    S().allocFailAt = 0;
  }
  void TearDown() override {
    S().allocFailAt = 0;
    ZovRelease();
    zov::os::Hooks() = zov::os::Defaults();
    RestoreTimings();
  }

  // Runs every phase; answers each phase's result and the allocation counter after it.
  std::vector<std::pair<int, long>> RunAll(std::vector<Phase>& phases) {
    std::vector<std::pair<int, long>> out;
    for (Phase& p : phases) {
      const int r = p.call();
      out.emplace_back(r, S().allocs.load());
    }
    return out;
  }
};

TEST_F(AllocFailure, EveryAllocationRefusedInTurn) {
  std::unique_ptr<ScriptedServer> smtp, pop3;
  auto servers = [&] {
    smtp = std::make_unique<ScriptedServer>();
    SmtpRules(*smtp);
    smtp->On("VRFY", "250 ok");
    smtp->Start();
    pop3 = std::make_unique<ScriptedServer>();
    Pop3Rules(*pop3);
    pop3->On("TOP", "+OK\r\nSubject: x\r\n\r\n.\r\n");
    pop3->Start();
  };
  std::vector<Phase> phases = {
      {"ZovAttach", -55, [] { return AttachSmall() ? 999 : -55; }},
      {"ZovStringParam 51", 0, [] { return ZovStringParam(kCh, ZOV_HEADER_LINES, "X-One: 1"); }},
      {"ZovStringParam 56", 0, [] { return ZovStringParam(kCh, ZOV_ADD_HEADER_LINE, "X-Two: 2"); }},
      {"ZovSmtpConnect", -55,
       [&] {
         ZovIntegerParam(kCh, ZOV_SMTP_PORT, smtp->port());
         return ZovSmtpConnect(kCh, "127.0.0.1", "Me <me@example.org>", nullptr);
       }},
      {"ZovSendEmail", -55,
       [] {
         return ZovSendEmail(kCh, "<to@example.org>", "<cc@example.org>", "<bcc@example.org>", "subject", "body",
                             nullptr);
       }},
      {"ZovVerifyUser", -55, [] { return ZovVerifyUser(kCh, "<to@example.org>"); }},
      {"ZovClose", -55, [] { return ZovClose(kCh); }},
      {"ZovPop3Connect", -55,
       [&] {
         ZovIntegerParam(1, ZOV_POP3_PORT, pop3->port());
         return ZovPop3Connect(1, "127.0.0.1", "alice", "secret1");
       }},
      {"ZovGetEmailLines", -55, [] { return ZovGetEmailLines(1, 1, 0, nullptr, 200); }},
      {"ZovClose(1)", -55, [] { return ZovClose(1); }},
  };

  // A clean run: which phase makes which allocations.
  servers();
  S().allocs = 0;
  S().liveBlocks = 0;
  const auto clean = RunAll(phases);
  for (std::size_t i = 0; i < phases.size(); ++i)
    ASSERT_GE(clean[i].first, 0) << phases[i].name << " in the clean run";
  ZovRelease();
  smtp->Stop();
  pop3->Stop();
  ASSERT_EQ(ZovStatistics(0, ZOV_STAT_BLOCK_COUNT), 0);
  ASSERT_EQ(S().liveBlocks.load(), 0);
  const long total = clean.back().second;
  ASSERT_GT(total, 2);
  std::printf("[ points ] %ld registry allocations in the clean run\n", total);

  int refusedSomewhere = 0;
  for (long n = 1; n <= total; ++n) {
    std::size_t owner = 0;
    while (clean[owner].second < n) ++owner;
    servers();
    S().allocs = 0;
    S().liveBlocks = 0;
    S().allocFailAt = n;
    const auto got = RunAll(phases);
    S().allocFailAt = 0;
    for (std::size_t i = 0; i < phases.size(); ++i) {
      const int r = got[i].first;
      if (i == owner) {
        EXPECT_EQ(r, phases[i].refusal) << "allocation #" << n << " refused inside " << phases[i].name;
        refusedSomewhere += r == phases[i].refusal ? 1 : 0;
      } else {
        EXPECT_TRUE(r >= 0 || Documented(r)) << phases[i].name << " answered " << r << " (allocation #" << n << ")";
      }
    }
    ZovRelease();
    smtp->Stop();
    pop3->Stop();
    EXPECT_EQ(ZovStatistics(0, ZOV_STAT_BLOCK_COUNT), 0) << "allocation #" << n;
    EXPECT_EQ(S().liveBlocks.load(), 0) << "allocation #" << n;
  }
  EXPECT_EQ(refusedSomewhere, total);
}

// A failed attach frees what it made: the registry is empty and a second attach works.
TEST_F(AllocFailure, FailedAttachLeavesNothingAndCanBeRepeated) {
  for (long n = 1; n <= 3; ++n) {
    S().allocs = 0;
    S().liveBlocks = 0;
    S().allocFailAt = n;
    EXPECT_EQ(ZovAttach(3), -55) << "record #" << n;
    S().allocFailAt = 0;
    EXPECT_EQ(ZovStatistics(0, ZOV_STAT_BLOCK_COUNT), 0);
    EXPECT_EQ(ZovDriver(0), -71) << "the library stays unattached";
    ASSERT_EQ(ZovAttach(3), ZOV_ATTACH_OK);
    EXPECT_EQ(ZovStatistics(0, ZOV_STAT_BLOCK_COUNT), 3);
    ZovRelease();
    EXPECT_EQ(S().liveBlocks.load(), 0) << "record #" << n;
  }
}

// A size from the host that is negative or larger than 64 MiB is refused before any platform
// call: the text block of ZovGetEmailLines answers -55 and nothing is allocated.
TEST_F(AllocFailure, HostSizesOutsideTheRegistryLimitAreRefused) {
  ScriptedServer server;
  Pop3Rules(server);
  server.On("TOP", "+OK\r\nSubject: x\r\n\r\n.\r\n");
  server.Start();
  ASSERT_TRUE(AttachSmall());
  ZovIntegerParam(kCh, ZOV_POP3_PORT, server.port());
  ASSERT_EQ(ZovPop3Connect(kCh, "127.0.0.1", "alice", "secret1"), 0);
  const int blocks = ZovStatistics(0, ZOV_STAT_BLOCK_COUNT);
  for (const int size : {-1, -2147483647 - 1, 64 * 1024 * 1024 + 1, 2147483647}) {
    const long before = S().allocs.load();
    EXPECT_EQ(ZovGetEmailLines(kCh, 1, 0, nullptr, size), ZOV_NO_MEMORY) << size;
    EXPECT_EQ(S().allocs.load(), before) << "no platform allocation for size " << size;
    EXPECT_EQ(ZovStatistics(0, ZOV_STAT_BLOCK_COUNT), blocks);
  }
  EXPECT_GT(ZovGetEmailLines(kCh, 1, 0, nullptr, 100), 0);
  ZovClose(kCh);
  server.Stop();
}

}  // namespace
}  // namespace faults
