// src/driver/chanio.h -- channel-level input and output.
//
// The driver and the SMTP/POP3 states do all their network I/O through these wrappers.
// The three send wrappers retry: up to 12 attempts, 250 ms apart. A channel in source mode
// (ZovPop3Source) reads from its own source file, kept per channel outside the vSocket table,
// with the same read, peek, poll and trace behaviour as a vSocket with a source file.
#pragma once
#include <cstdint>

namespace zov {
struct ChannelRecord;

int ChannelReadLine(ChannelRecord& ch, char* buffer, int size, int firstWait, int nextWait);
int ChannelPoll(ChannelRecord& ch, int condition);
int ChannelWaitWritable(ChannelRecord& ch, int waitMs);
int ChannelWaitReadable(ChannelRecord& ch, int waitMs);
// A wait for input that sleeps in the system's wait: ChannelWaitReadable (ch, waitMs). Through
// replaced platform hooks (a test that runs its own clock and sleeps) it is the zero-time check
// ChannelWaitReadable (ch, 0), so that clock moves only by the sleeps the test expects.
int ChannelAwaitInput(ChannelRecord& ch, int waitMs);
// Sleeps ms, ending as soon as the channel is ready for condition (VS_READABLE, VS_WRITABLE).
void ChannelPause(ChannelRecord& ch, int condition, int ms);
int ChannelSendBytes(ChannelRecord& ch, const char* data, int length);
int ChannelSendText(ChannelRecord& ch, const char* text);
int ChannelSendLine(ChannelRecord& ch, const char* text);
int ChannelPeek(ChannelRecord& ch, char* buffer, int n);   // look ahead, consumes nothing
int ChannelDrain(ChannelRecord& ch);
int ChannelSetTrace(ChannelRecord& ch, int handle);        // trace of the vSocket or source

// Source mode: attach / detach the channel's own input file.
int ChannelAttachSource(ChannelRecord& ch, const char* path);  // VS_OK or VS_NO_SOURCE_FILE
void ChannelDetachSource(ChannelRecord& ch);

// Notes on the wrappers above:
// - While ch.SourceMode is set, reads, peeks, polls, waits, the drain and the trace use the
//   channel's source entry (not ch.Socket); sends still go to ch.Socket. ChannelAttachSource
//   sets ch.SourceMode on success, ChannelDetachSource clears it (and closes the file).
// - A send retry stops once a failed attempt had already put bytes on the wire, so no part
//   of a line ever goes out twice.

// Sends with the retry policy whose trace shows "S: " + shown + "\r\n" in place of the
// data (passwords, credentials).
int ChannelSendLineMasked(ChannelRecord& ch, const char* text, const char* shown);
int ChannelSendBytesMasked(ChannelRecord& ch, const char* data, int length, const char* shown);

// Sends of DATA-phase message lines that more message lines follow at once: gathered in the
// vSocket's held buffer while the channel is driven automatically (see net/datasend.h).
int ChannelSendDataBytes(ChannelRecord& ch, const char* data, int length);  // as ChannelSendBytes
int ChannelSendDataLine(ChannelRecord& ch, const char* text);               // as ChannelSendLine
void ChannelPushHeld(ChannelRecord& ch);
// ChannelPoll (ch, VS_WRITABLE) of the driver's gate; see SockGatePoll. The step ends with
// SockGateEnd of the vSocket that was polled.
int ChannelGatePoll(ChannelRecord& ch);
}  // namespace zov
