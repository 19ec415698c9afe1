// src/driver/hooks.h -- what the driver needs of the protocol layers above it.
//
// The driver reads every line, ends every session and closes the files of every channel, but
// the raw copy, the e-mail file and the decoder of a retrieval belong to POP3 and the input
// files of a message to SMTP. The driver reaches them through this table, which the exported
// ZovAttach fills before the first channel exists. Until then every entry does nothing (no
// protocol layer has anything open).
#pragma once

namespace zov {
struct ChannelRecord;

struct ProtocolHooks {
  // POP3: every line just read passes the raw copy writer; the raw copy, the attachment being
  // decoded and the e-mail file of a retrieval are closed; the decoder forgets its state.
  int (*writeRawLine)(ChannelRecord& ch, const char* line, int length);
  void (*closeRawFile)(ChannelRecord& ch);
  int (*finishAttachment)(ChannelRecord& ch);
  void (*finishEmailFile)(ChannelRecord& ch);
  void (*resetDecoder)(ChannelRecord& ch);
  // SMTP: the message (or attachment) input file and the alternative-text file are closed.
  void (*closeInputFile)(ChannelRecord& ch);
  void (*closeAltFile)(ChannelRecord& ch);
};

ProtocolHooks& ProtocolLayerHooks();
}  // namespace zov
