// src/driver/connect.cpp -- the connect sequence, states 101-106: take a vSocket, find the
// local host name, resolve the server, connect, and wait until the connection is writable.
// Each session's first state (200 SMTP, 300 POP3) sets StateAfterConnect and enters 101.
#include <cstdint>

#include "codec/text.h"
#include "driver/chanio.h"
#include "driver/driver.h"
#include "driver/states.h"
#include "frame/channel.h"
#include "frame/errors.h"
#include "frame/log.h"
#include "frame/params.h"
#include "frame/registry.h"
#include "net/vsocket.h"
#include "zovml.h"

namespace zov {
namespace {

constexpr std::uint32_t kConnectSettle = 500;  // extra wait before the first writability test

void FindLocalHost(ChannelRecord& ch) {
  LocalHostName(ch.ReplyBuffer, kBigText);  // only logged; a missing name is no failure
  if (ch.LogHandle != 0) LogFormat(ch, "LocalHost = '%s'\r\n", ch.ReplyBuffer);
}

}  // namespace

int CreateSocketStep(ChannelRecord& ch, std::uint32_t) {
  // A vSocket left from an earlier session is given back first, so a channel never holds
  // two of them.
  if (ch.Socket >= 0) CloseChannelSocket(ch);
  const int vs = SockCreate();
  if (ch.LogHandle != 0) LogFormat(ch, "vSocket: %i created\r\n", vs);
  if (vs < 0) return FailureExit(ch, ch.Socket, ZOV_CANNOT_CREATE_SOCKET);
  ch.Socket = vs;
  if (ch.LogHandle != 0) SockSetOption(ch.Socket, VS_OPT_TRACE_FILE, ch.LogHandle);
  ch.NextState = 102;
  return 0;
}

int HostNameNowStep(ChannelRecord& ch, std::uint32_t) {
  FindLocalHost(ch);
  ch.NextState = 104;
  return 0;
}

int LocalHostStep(ChannelRecord& ch, std::uint32_t) {
  FindLocalHost(ch);
  ch.NextState = 104;
  return 0;
}

int ResolveServerStep(ChannelRecord& ch, std::uint32_t) {
  if (ch.LogHandle != 0) LogFormat(ch, "Server = '%s'\r\n", ch.ServerName);
  const int rc = SockResolve(ch.Socket, ch.ServerName);
  if (rc < 1) return FailureExit(ch, rc, ZOV_SERVER_NOT_FOUND);
  if (ch.LogHandle != 0) {
    char address[48] = {};  // an IPv6 text as well
    SockRemoteAddress(ch.Socket, address, static_cast<int>(sizeof address));
    LogFormat(ch, "ServerIP = %s\r\n", address);
  }
  ch.NextState = 105;
  return 0;
}

int ConnectServerStep(ChannelRecord& ch, std::uint32_t now) {
  if (ch.NonBlockingConnect != 0) SockSetBlocking(ch.Socket, 0);
  const int rc = SockConnect(ch.Socket, ch.ServerName, ch.Port);
  ch.Connected = 0;
  if (rc < 0) return FailureExit(ch, rc, ZOV_CONNECT_ERROR);
  ch.NextTime = TimerAt(now, static_cast<std::uint32_t>(Timing(kStepDelay) + PacingMargin(static_cast<std::int32_t>(kConnectSettle))));
  ch.TimeLimit = TimerAt(now, static_cast<std::uint32_t>(Timing(kConnectTimeout)));
  ch.NextState = 106;
  return 0;
}

int WaitConnectedStep(ChannelRecord& ch, std::uint32_t now) {
  if (ChannelPoll(ch, VS_WRITABLE) <= 0) return 0;  // not yet: the same state runs again
  if (ch.NonBlockingConnect != 0) SockSetBlocking(ch.Socket, 1);
  ch.Connected = 1;
  Arm(ch, now, static_cast<std::uint32_t>(Timing(kStepDelay)));
  ch.NextState = ch.StateAfterConnect;
  return 0;
}

void StartConnectForTest(ChannelRecord& ch, const char* server, std::uint16_t port,
                         std::int32_t stateAfterConnect) {
  CopyText(ch.ServerName, server, 256);
  ch.Port = port;
  ch.Connected = 0;
  ch.StateAfterConnect = stateAfterConnect;
  ch.SockCode = 0;
  ch.NextTime = 0;
  ch.TimeLimit = 0;
  ch.NextState = 101;
}

}  // namespace zov
