// src/driver/steps.cpp -- ZovDriver: the step frame (timers, writability gate, state trace)
// and the step table built from the state lists of states.h, sorted by number at compile
// time and searched by binary search.
#include <algorithm>
#include <array>
#include <cstdint>

#include "driver/chanio.h"
#include "driver/driver.h"
#include "driver/hooks.h"
#include "driver/securestart.h"
#include "driver/states.h"
#include "exports/api.h"
#include "frame/channel.h"
#include "frame/errors.h"
#include "frame/log.h"
#include "frame/params.h"
#include "net/datasend.h"
#include "net/vsocket.h"
#include "platform/platform.h"
#include "zovml.h"

namespace zov {
namespace {

using StepFn = int (*)(ChannelRecord&, std::uint32_t);

struct StepEntry {
  std::int32_t state;
  StepFn run;
  const char* text;
};

constexpr auto kSteps = [] {
  std::array kList{
#define ZOV_STEP_ENTRY(num, fn, text) StepEntry{num, &fn, text},
      ZOV_ALL_STATES(ZOV_STEP_ENTRY)
#undef ZOV_STEP_ENTRY
  };
  std::sort(kList.begin(), kList.end(),
            [](const StepEntry& a, const StepEntry& b) { return a.state < b.state; });
  return kList;
}();

constexpr bool StatesUniqueAndPositive() {
  for (std::size_t i = 0; i < kSteps.size(); ++i) {
    if (kSteps[i].state <= 0) return false;
    if (i > 0 && kSteps[i - 1].state == kSteps[i].state) return false;
  }
  return true;
}
static_assert(StatesUniqueAndPositive(), "every state number appears once and is above 0");

const StepEntry* FindStep(std::int32_t state) {
  const auto* it = std::lower_bound(
      kSteps.begin(), kSteps.end(), state,
      [](const StepEntry& e, std::int32_t s) { return e.state < s; });
  if (it == kSteps.end() || it->state != state) return nullptr;
  return it;
}

struct GateScope {
  int vs = -1;
  ~GateScope() {
    if (vs >= 0) SockGateEnd(vs);
  }
};

}  // namespace

int IsDriverState(std::int32_t state) { return FindStep(state) != nullptr ? 1 : 0; }

const char* StateDescription(std::int32_t state) {
  const StepEntry* e = FindStep(state);
  return e != nullptr ? e->text : nullptr;
}

namespace {
// One step at the tick `now`, read by the caller just before.
std::int32_t DriverStepAt(ChannelRecord& ch, std::uint32_t now) {
  // The buffers start empty on every call, also when no step runs.
  ch.SendBuffer[0] = '\0';
  ch.ReplyBuffer[0] = '\0';

  // Data lines held back for a fuller segment leave before any pause (ChannelPushHeld).
  if (ch.NextTime != 0 && os::TickAfter(ch.NextTime, now)) {
    ChannelPushHeld(ch);
    os::SleepMs(10);
    return ZOV_TOO_EARLY;
  }
  if (ch.TimeLimit != 0 && os::TickAfter(now, ch.TimeLimit)) {
    // A retrieval that runs out of time leaves no raw copy open, whoever drives it.
    if (ch.NextState == 309 || ch.NextState == 312) ProtocolLayerHooks().closeRawFile(ch);
    DropUnfinishedTls(ch);  // a handshake that ran out of time leaves nothing to talk over
    return FailureExit(ch, 0, ZOV_SOCK_TIMEOUT);
  }
  // A channel that is talking to a server steps only while it can write. A channel without
  // a vSocket answers a non-zero slot error here and so is not held back. The same poll
  // answers the wait of the step's first send (ChannelGatePoll); the answer ends with the step.
  GateScope gate;
  if (ch.Connected != 0) {
    gate.vs = ch.Socket;
    if (ChannelGatePoll(ch) == 0) {
      ChannelPushHeld(ch);
      ChannelPause(ch, VS_WRITABLE, 10);
      return ZOV_TOO_EARLY;
    }
  }

  ch.ThisState = ch.NextState;
  if (ch.ThisState > 0) ++ch.StepCount;
  if (ch.LogHandle != 0 && ch.PrevState != ch.ThisState) {
    LogFormat(ch, "<%3d:%ld>\r\n", static_cast<int>(ch.ThisState),
              static_cast<long>(static_cast<std::int32_t>(now)));
  }

  if (ch.ThisState == 0) {
    // Idle: the exchange is over. PrevState keeps the last real step.
    ch.ThisState = -1;
    ch.NextTime = 0;
    ch.TimeLimit = 0;
    return 0;
  }

  if (const StepEntry* e = FindStep(ch.ThisState)) {
    const int rc = e->run(ch, now);
    if (rc < 0) return rc;  // the failure exit has ended the exchange
  } else if (ch.LogHandle != 0) {
    LogFormat(ch, "ERROR! Unknown state %d\r\n", static_cast<int>(ch.ThisState));
  }

  ch.PrevState = ch.ThisState;
  ch.ThisState = -1;
  return ch.NextState;
}
}  // namespace

std::int32_t DriverStep(ChannelRecord& ch) { return DriverStepAt(ch, os::TickMs()); }

// Between steps the thread gives the processor up: on the first step of every new tick and at
// least every kStepsPerYield steps, so a long exchange yields about once a tick (well
// within any scheduler's time slice) instead of paying a system call for every step. The tick
// read for that test is the step's own, so a step costs one clock read.
std::int32_t DriveToEnd(ChannelRecord& ch) {
  constexpr int kStepsPerYield = 1024;
  std::int32_t result = DriverStep(ch);
  std::uint32_t lastYield = os::TickMs() - 1;
  int steps = 0;
  while (result > 0) {
    std::uint32_t now = os::TickMs();
    if (now != lastYield || ++steps >= kStepsPerYield) {
      os::Yield();
      lastYield = now;
      steps = 0;
      now = os::TickMs();  // the yield may have taken a while
    }
    result = DriverStepAt(ch, now);
  }
  ChannelPushHeld(ch);
  return result;
}

std::uint32_t TimerAt(std::uint32_t now, std::uint32_t delay) {
  const std::uint32_t t = now + delay;
  return t != 0 ? t : 1;
}

void Arm(ChannelRecord& ch, std::uint32_t now, std::uint32_t delay) {
  ch.NextTime = TimerAt(now, delay);
  ch.TimeLimit = TimerAt(now, static_cast<std::uint32_t>(Timing(kReplyTimeout)));
}

std::int32_t Driver(std::int32_t channel) {
  ChannelRecord* ch = nullptr;
  const int rc = CheckChannel(channel, &ch);
  if (rc != 0) return rc;
  const std::int32_t result = DriverStep(*ch);
  ChannelPushHeld(*ch);  // the host decides when the next step comes
  return result;
}

}  // namespace zov
