// src/driver/close.cpp -- ending a session: ZovClose (QUIT, then close) and ZovAbort
// (close without a word to the server). Both leave no file of the channel open.
#include <cstdint>

#include "driver/chanio.h"
#include "driver/driver.h"
#include "driver/hooks.h"
#include "driver/securestart.h"
#include "exports/api.h"
#include "frame/channel.h"
#include "frame/log.h"
#include "frame/registry.h"
#include "net/vsocket.h"
#include "platform/platform.h"

namespace zov {

void CloseChannelFiles(ChannelRecord& ch) {
  const ProtocolHooks& layer = ProtocolLayerHooks();
  if (ch.ChannelMode != 'S') {
    // A retrieval in progress: the attachment being decoded gets its note, then the
    // e-mail file is closed.
    layer.finishAttachment(ch);
    layer.finishEmailFile(ch);
  }
  layer.closeInputFile(ch);
  layer.closeAltFile(ch);
  layer.closeRawFile(ch);
}

std::int32_t Close(std::int32_t channel) {
  ChannelRecord* rec = nullptr;
  const int check = CheckChannel(channel, &rec);
  if (check != 0) return check;
  ChannelRecord& ch = *rec;
  WriteLogText(ch, "*** ZovClose\r\n");
  CloseChannelFiles(ch);

  if (ch.SourceMode != 0) {
    ChannelDetachSource(ch);
    ch.SourceMode = 0;
    return 1;
  }
  // A TLS handshake that never completed leaves no channel to say QUIT over: the socket goes.
  DropUnfinishedTls(ch);
  if (SockQuery(ch.Socket, VS_GET_OPEN) == 0) return 0;  // never connected: nothing to end

  ch.Connected = 1;
  ch.NextState = 258;
  ch.StateAfterConnect = 0;
  ch.SockCode = 0;
  ch.NextTime = 0;
  ch.TimeLimit = 0;
  if (ch.AutoCall == 0) return 0;  // the host drives QUIT itself

  const std::int32_t result = DriveToEnd(ch);
  CloseChannelSocket(ch);
  FreeMemoryRange(ch.Channel, 1, 10);
  // The record's pointers into those blocks go with them: the extra header lines (string
  // parameters 51 and 56) would otherwise be read from freed memory by the next message.
  ch.ToList = ch.CcList = ch.BccList = ch.Subject = ch.MessageText = nullptr;
  ch.ImageList = ch.AltText = ch.AttachList = ch.HeaderLines = nullptr;
  ch.AttachBegPtr = ch.AttachEndPtr = ch.RecipientCursor = ch.CurrentRecipient = ch.SeparatorPos = nullptr;
  ch.ChannelMode = 0;
  return result;
}

std::int32_t Abort(std::int32_t channel) {
  ChannelRecord* rec = nullptr;
  const int check = CheckChannel(channel, &rec);
  if (check != 0) return check;
  ChannelRecord& ch = *rec;
  WriteLogText(ch, "*** ZovAbort\r\n");
  CloseChannelFiles(ch);
  // Source mode holds its message file open too: abort closes it as ZovClose does.
  if (ch.SourceMode != 0) ChannelDetachSource(ch);
  ch.StateAfterConnect = 0;
  ch.SockCode = 0;
  ch.AutoCall = 1;
  CloseChannelSocket(ch);
  ch.NextState = 0;
  return 1;
}

}  // namespace zov
