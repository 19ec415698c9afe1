// src/driver/securestart.cpp -- the steps every TLS upgrade shares (see securestart.h) and the
// implicit TLS states 107-108, which run right after the connect, before the greeting.
#include "driver/securestart.h"

#include "codec/text.h"
#include "driver/chanio.h"
#include "driver/driver.h"
#include "driver/states.h"
#include "frame/channel.h"
#include "frame/errors.h"
#include "frame/log.h"
#include "frame/params.h"
#include "frame/registry.h"
#include "net/socktls.h"
#include "net/tls.h"
#include "net/vsocket.h"
#include "platform/platform.h"
#include "platform/sendmore.h"
#include "zovml.h"

namespace zov {
namespace {

// The exchange is over with the connection: no timer of it stands for a later ZovDriver.
void DropConnection(ChannelRecord& ch) {
  CloseChannelSocket(ch);
  ch.Connected = 0;
  ch.NextTime = 0;
  ch.TimeLimit = 0;
}

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// `keyword` at `at`, as a whole word.
bool WordAt(const char* at, const char* keyword) {
  int i = 0;
  for (; keyword[i] != '\0'; ++i)
    if (Upper(at[i]) != keyword[i]) return false;
  const char end = at[i];
  return end == '\0' || end == '\r' || end == '\n' || end == ' ' || end == '\t';
}

// The failure of a TLS step: the connection goes first, so not even a QUIT follows.
std::int32_t FailAndDrop(ChannelRecord& ch, std::int32_t code) {
  DropConnection(ch);
  return FailureExit(ch, 0, code);
}

// The wait of a handshake step that found nothing to do: asleep in the system's wait until the
// socket is ready the way the handshake needs, within the deadline when driven automatically
// and a poll interval when the host drives (as a reply is waited for).
void AwaitHandshake(ChannelRecord& ch) {
  std::int32_t wait = Timing(kPollInterval);
  if (os::WaitsEndWhenReady() && ch.AutoCall != 0 && ch.TimeLimit != 0) {
    const auto left = static_cast<std::int32_t>(ch.TimeLimit - os::TickMs());
    wait = left > 0 ? left : 0;
  }
  ChannelPause(ch, SockTlsWantsWrite(ch.Socket) != 0 ? VS_WRITABLE : VS_READABLE, wait);
}

}  // namespace

std::int32_t CheckTlsMode(ChannelRecord& ch) {
  ch.TlsAttempted = 0;
  ch.TlsOffered = 0;
  ch.TlsMidLine = 0;
  if (ch.TlsMode != 0 && net::TlsAvailable() == 0) return FailureExit(ch, 0, ZOV_TLS_NOT_AVAILABLE);
  return 0;
}

int UpgradeWanted(const ChannelRecord& ch) {
  return (ch.TlsMode == 1 || ch.TlsMode == 2) && ch.TlsAttempted == 0 && SockTlsBegun(ch.Socket) == 0;
}

int ListsCapability(const char* reply, const char* keyword, int skip) {
  for (const char* line = reply; line != nullptr && *line != '\0';) {
    int n = 0;
    while (n < skip && line[n] != '\0' && line[n] != '\n') ++n;
    if (n == skip && WordAt(line + n, keyword)) return 1;
    line = FindChar(line, '\n');
    if (line != nullptr) ++line;
  }
  return 0;
}

// In mode 2 a session that cannot be upgraded is dropped at once, so that not even a host that
// goes on after the failure can send an envelope or a secret over it in plain.
std::int32_t NoTlsOffer(ChannelRecord& ch, const char* why, std::int32_t next) {
  if (ch.TlsMode == 2) return FailAndDrop(ch, ZOV_TLS_NOT_OFFERED);
  LogFormat(ch, "*** TLS: %s, the session goes on in plain\r\n", why);
  ch.NextState = next;
  return 0;
}

std::int32_t TlsRefused(ChannelRecord& ch, std::int32_t next) {
  if (ch.TlsMode == 2) return FailAndDrop(ch, ZOV_TLS_REFUSED);
  WriteLogText(ch, "*** TLS: the server refused to start TLS, the session goes on in plain\r\n");
  ch.NextState = next;
  return 0;
}

std::int32_t BeginTls(ChannelRecord& ch, std::uint32_t now, std::int32_t handshakeState) {
  ch.TlsAttempted = 1;
  net::TlsSettings settings{};
  settings.verify = ch.TlsVerify;
  settings.minVersion = ch.TlsMinVersion;
  settings.caFile = ch.TlsCaFile;
  settings.serverName = ch.TlsServerName[0] != '\0' ? ch.TlsServerName : ch.ServerName;
  int rc = SockTlsStart(ch.Socket, settings);
  // On an implicit TLS port a server that speaks first speaks no TLS: a failed handshake.
  if (rc == ZOV_TLS_DATA_AHEAD && ch.TlsMode == 3) rc = ZOV_TLS_HANDSHAKE_FAILED;
  if (rc != VS_OK) return FailAndDrop(ch, rc < 0 && rc != VS_BAD_SLOT ? rc : ZOV_TLS_HANDSHAKE_FAILED);
  ch.NextTime = 0;
  ch.TimeLimit = TimerAt(now, ReplyTimeout());
  ch.NextState = handshakeState;
  return 0;
}

std::int32_t StepTls(ChannelRecord& ch, std::uint32_t now, std::int32_t next) {
  const int rc = SockTlsHandshake(ch.Socket);
  if (rc < 0) return FailAndDrop(ch, rc);
  if (rc == 0) {  // waits for the server: the same state runs again
    AwaitHandshake(ch);
    return 0;
  }
  if (ch.LogHandle != 0) {
    char text[160];
    SockTlsDescribe(ch.Socket, text, static_cast<int>(sizeof text));
    LogFormat(ch, "*** TLS: %s\r\n", text);
    if (ch.TlsVerify == 0) WriteLogText(ch, "*** TLS: the server certificate was not verified\r\n");
  }
  Arm(ch, now, StepDelay());
  ch.NextState = next;
  return 0;
}

void DropUnfinishedTls(ChannelRecord& ch) {
  if (SockTlsBegun(ch.Socket) != 0 && SockTlsState(ch.Socket) == 0) DropConnection(ch);
}

// ---- Implicit TLS ----

// 107: the connection is up; the handshake comes before any word of the protocol.
int BeginImplicitTlsStep(ChannelRecord& ch, std::uint32_t now) { return BeginTls(ch, now, 108); }

// 108: one handshake step; then the greeting of the session's protocol.
int ImplicitHandshakeStep(ChannelRecord& ch, std::uint32_t now) {
  return StepTls(ch, now, ch.ChannelMode == 'S' ? 201 : 301);
}

}  // namespace zov
