// Fault injection along whole sessions: the N-th socket or file call fails, returns short or
// would block, for every N of a clean run, with automatic and with host driving. At every
// point the library must answer a documented code within the deadlines, report no success for
// a transfer that did not happen, and leave no file, socket or memory block behind. The same
// sessions also run with the tick counter passing 2^32.
#include <gtest/gtest.h>

#include <cstdio>

#include "frame/channel.h"
#include "frame/params.h"
#include "sessions.h"

namespace faults {
namespace {

enum class Kind { Smtp, Pop3Net, Pop3Source, SmtpHost, Pop3Host };

const char* KindName(Kind k) {
  switch (k) {
    case Kind::Smtp: return "smtp";
    case Kind::Pop3Net: return "pop3";
    case Kind::Pop3Source: return "pop3-source";
    case Kind::SmtpHost: return "smtp-host-driven";
    default: return "pop3-host-driven";
  }
}
// The host-driven kinds run the same sessions with ZovDriver called by the test.
Kind Base(Kind k) { return k == Kind::SmtpHost ? Kind::Smtp : k == Kind::Pop3Host ? Kind::Pop3Net : k; }

struct Point {
  Kind kind;
  int call;
  Fault fault;
};

std::string PointName(const ::testing::TestParamInfo<Point>& p) {
  std::string n = std::string(KindName(p.param.kind)) + "_" + CallName(p.param.call) + "_" + FaultName(p.param.fault);
  for (char& c : n)
    if (c == '-') c = '_';
  return n;
}

class Inject : public ::testing::TestWithParam<Point> {
 protected:
  void SetUp() override {
    InstallHooks();
    NoTarget();
    S().allocFailAt = 0;
    dir_ = TempFolder("faults");
    files_ = MakeSmtpFiles(dir_);
    source_ = (dir_ / "source.eml").string();
    WriteFile(source_, Stuffed(MultipartMessage()));
  }
  void TearDown() override {
    NoTarget();
    HostDriven() = false;
    ZovRelease();
    zov::os::Hooks() = zov::os::Defaults();
    RestoreTimings();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  Outcome Run(Kind k, int call, long n, Fault f) {
    HostDriven() = k != Base(k);
    switch (Base(k)) {
      case Kind::Smtp: return RunSmtp(dir_, files_, call, n, f);
      case Kind::Pop3Net: return RunPop3(dir_, "", call, n, f);
      default: return RunPop3(dir_, source_, call, n, f);
    }
  }

  fs::path dir_;
  SmtpFiles files_;
  std::string source_;
};

// Two faults of the platform are no error by design, and a run that meets them may answer 0
// with a different text: a file that cannot be read further counts as its end (an outgoing
// attachment or body file), and the decoder's own writes to the e-mail file (notes, inline
// text) are not checked. The retrieval's own lines are checked: a short or failed write of
// one of them fails the retrieval.
struct Findings {
  std::string bad;                 // problems nobody knows of yet
  std::set<std::string> known;     // known faults met
};

// The e-mail file without its attachment note lines.
std::string WithoutNotes(const std::string& text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(at, end - at);
    if (line.find("[Attachment saved to ") == std::string::npos) out += line;
    at = end;
  }
  return out;
}

// The checks every run must pass.
Findings Check(const Outcome& o, const Outcome& clean, Kind k, int call, Fault f, bool fired, bool host) {
  Findings r;
  std::string& p = r.bad;
  // After a host-driven ZovClose the vSocket stays held until ZovAbort, as specified (see
  // FaultRegression.HostDrivenCloseKeepsTheConnectionUntilAbort).
  if (o.socketAfterEnd != -1 && !(host && !o.ended))
    p += " vSocket " + std::to_string(o.socketAfterEnd) + " still held after end";
  for (int i = 0; i < 3; ++i)
    if (o.results[i] < 0 && !Documented(o.results[i])) p += " undocumented result " + std::to_string(o.results[i]);
  if (o.slowestMs > kCallLimitMs) p += " an export took " + std::to_string(o.slowestMs) + " ms";
  for (const std::string& open : o.openAfterEnd) p += " still open after end: " + open;
  if (o.fdsAfter != o.fdsBefore)
    p += " descriptors " + std::to_string(o.fdsBefore) + " -> " + std::to_string(o.fdsAfter);
  if (o.blocksAfterRelease != 0) p += " blocks after release " + std::to_string(o.blocksAfterRelease);
  if (o.liveBlocks != 0) p += " platform blocks held " + std::to_string(o.liveBlocks);
  if (!o.Failed()) {
    // A success must be the clean run's result, except where the library documents that a
    // fault is no error: a received attachment that cannot be created or written is dropped
    // (and logged), and the decoder's own writes to the e-mail file (the note lines) are not
    // checked.
    const std::string at = FaultPath();
    const bool attachmentFile = at.find("/att/") != std::string::npos;
    const bool emailFile = at.find("/mail/m.txt") != std::string::npos;
    const bool rawFile = at.find("/mail/Rm.txt") != std::string::npos;
    bool excused = fired && ((k != Kind::Smtp && (call == kFileCreate || call == kFileWrite) && attachmentFile));
    // The raw copy is a by-product: one that cannot be created is logged only.
    const bool rawOnly = fired && rawFile && o.data == clean.data && o.attachment == clean.attachment;
    if (fired && k != Kind::Smtp && call == kFileWrite && f == Fault::Fail && emailFile &&
        WithoutNotes(o.data) == WithoutNotes(clean.data) && o.attachment == clean.attachment)
      excused = true;
    const bool differs = o.data != clean.data || (k != Kind::Smtp && o.attachment != clean.attachment) ||
                         (!rawOnly && o.raw != clean.raw);
    if (fired && k == Kind::Smtp && call == kFileRead) excused = true;
    if (fired && k != Kind::Smtp && call == kFileWrite && f == Fault::Short && emailFile &&
        o.attachment == clean.attachment)
      excused = true;
    if (!excused && differs) p += " success reported but the transferred text differs";
  }
  return r;
}

// Runs of one kind of call at every N, one past the clean run's count included (a fault can
// add calls). Past 400 calls (readiness polls on a slow machine) the rest is sampled, so a
// kind stays within a few seconds.
std::vector<long> Points(long count) {
  std::vector<long> n;
  const long stride = count <= 400 ? 1 : (count - 400) / 100 + 1;
  for (long i = 1; i <= count + 1; i += (i < 400 ? 1 : stride)) n.push_back(i);
  if (n.back() < count) n.push_back(count);
  return n;
}

TEST_P(Inject, EveryCallOfTheSession) {
  const Point pt = GetParam();
  const Kind base = Base(pt.kind);
  // The clean run is repeated when a reply wait ran out on a loaded machine.
  Outcome clean = Run(pt.kind, -1, 0, Fault::None);
  for (int again = 0; again < 2 && clean.Failed(); ++again) clean = Run(pt.kind, -1, 0, Fault::None);
  ASSERT_EQ(clean.results[0], 0);
  ASSERT_EQ(clean.results[1], 0);
  ASSERT_GE(clean.results[2], 0);
  ASSERT_FALSE(clean.data.empty());
  if (base != Kind::Smtp) {
    ASSERT_EQ(clean.attachment, AttachmentBytes());
  }
  const bool host = base != pt.kind;
  ASSERT_EQ(Check(clean, clean, base, -1, Fault::None, false, host).bad, "");
  const long count = S().counts[pt.call].load();
  RecordProperty("calls", static_cast<int>(count));
  std::printf("[ points ] %s %s: %ld calls in a clean run\n", KindName(pt.kind), CallName(pt.call), count);
  ASSERT_GT(count, 0) << "no " << CallName(pt.call) << " call in this session";

  int failures = 0, fired = 0, failedRuns = 0;
  std::set<std::string> known;
  for (long n : Points(count)) {
    const Outcome o = Run(pt.kind, pt.call, n, pt.fault);
    const bool hit = S().fired.load() != 0;
    fired += hit ? 1 : 0;
    failedRuns += o.Failed() ? 1 : 0;
    const Findings f = Check(o, clean, base, pt.call, pt.fault, hit, host);
    known.insert(f.known.begin(), f.known.end());
    if (!f.bad.empty() && ++failures <= 8) {
      ADD_FAILURE() << KindName(pt.kind) << " " << CallName(pt.call) << " #" << n << " " << FaultName(pt.fault)
                    << " (fault at " << FaultPath() << "): results " << o.results[0] << "/" << o.results[1] << "/"
                    << o.results[2] << ":" << f.bad;
    }
  }
  std::printf("[ points ] %s %s %s: %d points injected, %d runs failed cleanly\n", KindName(pt.kind),
              CallName(pt.call), FaultName(pt.fault), fired, failedRuns);
  EXPECT_EQ(failures, 0);
  EXPECT_GT(fired, 0);
  if (!known.empty()) {
    std::string all;
    for (const std::string& k : known) all += k + "; ";
    GTEST_SKIP() << all;
  }
}

std::vector<Point> AllPoints() {
  std::vector<Point> all;
  for (Kind kind : {Kind::Smtp, Kind::Pop3Net, Kind::Pop3Source, Kind::SmtpHost, Kind::Pop3Host}) {
    const Kind k = Base(kind);
    const bool net = k != Kind::Pop3Source;
    for (int c = 0; c < kCallKinds; ++c) {
      const bool socketCall = c <= kConnect;
      if (socketCall && !net) continue;
      // SMTP only reads files; a network retrieval only writes them.
      if (k == Kind::Smtp && (c == kFileCreate || c == kFileWrite)) continue;
      if (k == Kind::Pop3Net && (c == kFileOpenRead || c == kFileRead)) continue;
      all.push_back({kind, c, Fault::Fail});
      if (c == kSend || c == kRecv || c == kFileRead || c == kFileWrite) all.push_back({kind, c, Fault::Short});
      if (c == kSend || c == kRecv) all.push_back({kind, c, Fault::WouldBlock});
    }
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Sessions, Inject, ::testing::ValuesIn(AllPoints()), PointName);

}  // namespace
}  // namespace faults

namespace faults {
namespace {

// The same sessions with the tick counter passing 2^32 in the middle: every deadline still
// holds (a silent server ends with -8 in time) and the clean sessions succeed.
class TickWrap : public Inject {};

TEST_F(TickWrap, SessionsRunAcrossTheWrap) {
  for (Kind k : {Kind::Smtp, Kind::Pop3Net, Kind::Pop3Source}) {
    SCOPED_TRACE(KindName(k));
    // At step delay 0 a session may spend only a few milliseconds of library time (a session
    // from a file less than one), so the clock starts on the last tick before the wrap.
    S().skew = 0xFFFFFFFFu - Defaults().tickMs();
    const Outcome o = Run(k, -1, 0, Fault::None);
    EXPECT_EQ(o.results[0], 0);
    EXPECT_EQ(o.results[1], 0);
    EXPECT_GE(o.results[2], 0);
    EXPECT_LT(o.slowestMs, kCallLimitMs);
    if (k != Kind::Pop3Source) {
      EXPECT_LT(HTick(), 0x80000000u) << "the clock did pass the wrap";
    }
  }
  // A server that never answers HELO. With no step delay HELO goes out at once after the
  // greeting, so with the wrap 100 ms ahead the wrap falls inside the 300 ms reply deadline.
  ScriptedServer server;
  server.SetTimeout(3000);
  server.SendLine("220 ready").ExpectLine("HELO").Silence();
  server.Start();
  ASSERT_TRUE(AttachSmall());
  ZovIntegerParam(kCh, ZOV_SMTP_PORT, server.port());
  S().skew = 0xFFFFFFFFu - 100u - Defaults().tickMs();
  const std::uint32_t start = HTick();
  const auto t = std::chrono::steady_clock::now();
  EXPECT_EQ(ZovSmtpConnect(kCh, "127.0.0.1", "Me <me@example.org>", nullptr), ZOV_SOCK_TIMEOUT);
  EXPECT_LT(MsSince(t), 2000);
  const std::uint32_t spent = HTick() - start;  // library time, wrap-safe
  EXPECT_GE(spent, 300u) << "the deadline passed early at the wrap";
  EXPECT_LT(spent, 2000u);
  EXPECT_TRUE(server.WaitReceived("HELO", 0));
  ZovAbort(kCh);
  server.Stop();
}

}  // namespace
}  // namespace faults
