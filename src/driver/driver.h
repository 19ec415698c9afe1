// src/driver/driver.h -- the driver engine: one step per ZovDriver call, timers, reply readers.
#pragma once
#include <cstdint>

namespace zov {
struct ChannelRecord;

// The body of ZovDriver for a checked record.
std::int32_t DriverStep(ChannelRecord& ch);

// Automatic driving: ZovDriver until the result is 0 or negative, yielding between calls.
std::int32_t DriveToEnd(ChannelRecord& ch);

// The tick `delay` ms after `now` for NextTime or TimeLimit. 0 means "no timer" there, so a sum
// that lands exactly on 0 is moved one tick on.
std::uint32_t TimerAt(std::uint32_t now, std::uint32_t delay);
// Timers: NextTime = now + delay, TimeLimit = now + the reply timeout.
void Arm(ChannelRecord& ch, std::uint32_t now, std::uint32_t delay);

// Reply readers and helpers shared by the SMTP and POP3 states.
std::int32_t ReadSmtpReply(ChannelRecord& ch);   // 0 or a negative code
std::int32_t ReadPop3Reply(ChannelRecord& ch);   // 0 or a negative code
std::int32_t ReadReplyNumber(const char* text);  // up to 10 digits; unsigned arithmetic
// 1 when input is waiting on the channel (a single zero-time check).
int InputWaiting(ChannelRecord& ch);
std::int32_t CheckAngleAddress(ChannelRecord& ch, const char* text, int listFlag);

// "send L": L in SendBuffer goes out as one line with CR LF; a negative send result goes
// through FailureExit with failCode (-52 for SMTP and raw commands, -51 for POP3).
// Answers 0 after a successful send.
std::int32_t SendCommandLine(ChannelRecord& ch, std::int32_t failCode);

// Sends that carry a secret (passwords, credentials): the traffic trace shows
// "S: " + traceText + "\r\n" in place of the bytes sent (traceText such as "PASS ****",
// "AUTH PLAIN ****" or "****" for the AUTH LOGIN password line).
// A negative send result goes through FailureExit with failCode; answers 0 after a send.
//   SendSecretLine: the text in SendBuffer as one line with CR LF (like SendCommandLine).
//   SendSecretData: exactly `length` bytes of data (texts that carry their own CR LF).
std::int32_t SendSecretLine(ChannelRecord& ch, const char* traceText, std::int32_t failCode);
std::int32_t SendSecretData(ChannelRecord& ch, const char* data, int length,
                            const char* traceText, std::int32_t failCode);
// The first `length` bytes of SendBuffer (a line that carries its own CR LF). With a mask they
// are traced as "S: " + mask and wiped from SendBuffer once sent; without one they are sent and
// traced as they are. A failed send goes through FailureExit with failCode; answers 0 or that.
std::int32_t SendBufferBytes(ChannelRecord& ch, int length, const char* mask, std::int32_t failCode);

// Session helpers shared by SMTP and POP3.
void WriteBanner(ChannelRecord& ch);         // version lines and the name text, to the log
int IsServerName(const char* text);          // 1 when the server text passes the character test

// Test entry: start the connect sequence (state 101) towards ServerName/Port, continuing at
// stateAfterConnect. Used by tests of the engine before the session exports exist.
void StartConnectForTest(ChannelRecord& ch, const char* server, std::uint16_t port,
                         std::int32_t stateAfterConnect);

// The step table: 1 when the number is a driver state (0, idle, is not in the table), and
// the short description of a state (nullptr for a number that is not one).
int IsDriverState(std::int32_t state);
const char* StateDescription(std::int32_t state);

// Closes every file the channel holds open (input and alternative-text files of an SMTP
// channel; attachment, e-mail and raw copy files of a retrieval). On an SMTP channel no
// attachment note is written. Used by ZovClose and ZovAbort.
void CloseChannelFiles(ChannelRecord& ch);
}  // namespace zov
