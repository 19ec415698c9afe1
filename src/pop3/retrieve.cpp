// src/pop3/retrieve.cpp -- retrieval of one message into a file (ZovGetEmailFile, states
// 309, 310, 312 and 313), the raw copy of the message and the opening and closing of the
// e-mail file.
//
// A message comes from the server (RETR) or from the channel's source file. It is stored
// undecoded (decode mode 1, state 309) or line by line through the MIME decoder (312). The
// transfer ends with the "." line; a network transfer that stops before it is a failure,
// while the end of a source file is the normal end of its message.
//
// Order: per-channel line tracking, the raw copy, the e-mail file, the states, the export.
#include "pop3/retrieve.h"

#include <cstring>

#include "codec/text.h"
#include "driver/chanio.h"
#include "driver/diskwriter.h"
#include "driver/driver.h"
#include "driver/states.h"
#include "exports/api.h"
#include "frame/channel.h"
#include "frame/directory.h"
#include "frame/errors.h"
#include "frame/log.h"
#include "frame/params.h"
#include "net/vsocket.h"
#include "platform/platform.h"
#include "pop3/heldwrites.h"
#include "pop3/seams.h"
#include "zovml.h"

namespace zov {
namespace {

constexpr int kNameChars = 256;       // EmailFileName, EmailDir, AttachDir
constexpr int kListClearBytes = 1024; // what a new retrieval clears of each attachment list

enum class Status : std::uint8_t { None, Pending, Skipping };

// What the reads of one channel have shown so far. Indexed by channel number; a channel is
// driven by one thread at a time, so no entry is shared between threads.
struct LineState {
  bool nextStartsLine = true;   // the piece before the next one ended with LF
  bool pieceStartsLine = true;  // the piece just read began a line
  bool pieceEndsLine = true;    // the piece just read ended with LF
  Status transferStatus = Status::None;  // status line of the transfer (retrieval states)
  Status rawStatus = Status::None;       // status line as the raw writer sees it
};
LineState gLines[kMaxChannels];

LineState* LinesOf(const ChannelRecord& ch) {
  return (ch.Channel >= 0 && ch.Channel < kMaxChannels) ? &gLines[ch.Channel] : nullptr;
}

// Follows the line structure of everything the channel reads.
void NotePiece(ChannelRecord& ch, const char* line, int length) {
  LineState* s = LinesOf(ch);
  if (s == nullptr || length <= 0) return;
  s->pieceStartsLine = s->nextStartsLine;
  s->pieceEndsLine = line[length - 1] == '\n';
  s->nextStartsLine = s->pieceEndsLine;
}

// One status-line test for both users: the first piece of the transfer, if it begins "+OK",
// and every further piece of that same line.
bool TakeStatus(Status& status, const LineState& s, const char* line, int length) {
  if (status == Status::Skipping) {
    status = s.pieceEndsLine ? Status::None : Status::Skipping;
    return true;
  }
  if (status != Status::Pending) return false;
  status = Status::None;
  if (!s.pieceStartsLine || length < 3 || std::strncmp(line, "+OK", 3) != 0) return false;
  if (!s.pieceEndsLine) status = Status::Skipping;
  return true;
}

bool IsEndLine(const char* line, int length) {
  return length >= 2 && line[0] == '.' && line[1] == '\r';
}

// Directory + separator (unless it already ends in one) + prefix + name, into out of room
// bytes; false when it would not fit.
bool JoinPath(char* out, int room, const char* dir, const char* prefix, const char* name) {
  const int dirLen = TextLength(dir);
  const int preLen = TextLength(prefix);
  const int nameLen = TextLength(name);
  const bool needSep = dirLen > 0 && dir[dirLen - 1] != '/' && dir[dirLen - 1] != '\\';
  if (dirLen + (needSep ? 1 : 0) + preLen + nameLen + 1 > room) return false;
  std::memcpy(out, dir, static_cast<std::size_t>(dirLen));
  int used = dirLen;
  if (needSep) out[used++] = os::kPathSeparator;
  std::memcpy(out + used, prefix, static_cast<std::size_t>(preLen));
  used += preLen;
  std::memcpy(out + used, name, static_cast<std::size_t>(nameLen));
  used += nameLen;
  out[used] = '\0';
  return true;
}

// A failed retrieval ends at once and leaves no raw copy open; the e-mail file stays open
// until ZovClose, ZovAbort or the next retrieval.
int FailRetrieval(ChannelRecord& ch, std::int32_t sockCode, std::int32_t code) {
  CloseRawFile(ch);
  FlushAllWrites(ch);  // the files hold every byte of the lines taken so far
  return FailureExit(ch, sockCode, code);
}

// A line of the retrieval itself into the e-mail file: a failure ends the retrieval.
int WriteMessageBytes(ChannelRecord& ch, const char* text, int length) {
  return WriteEmailBytes(ch, text, length, true);
}

bool NameHoldsPath(const char* name) {
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p == '\\' || *p == '/') return true;
#ifdef _WIN32
    if (*p == ':') return true;
#endif
  }
  return false;
}

}  // namespace

// ---- line tracking ----

void StartLineTracking(ChannelRecord& ch) {
  if (LineState* s = LinesOf(ch)) {
    s->nextStartsLine = true;
    s->pieceStartsLine = true;
    s->pieceEndsLine = true;
  }
}

bool PieceStartsLine(const ChannelRecord& ch) {
  const LineState* s = LinesOf(ch);
  return s == nullptr || s->pieceStartsLine;
}

bool PieceEndsLine(const ChannelRecord& ch) {
  const LineState* s = LinesOf(ch);
  return s == nullptr || s->pieceEndsLine;
}

void ExpectStatusLine(ChannelRecord& ch, bool expected) {
  if (LineState* s = LinesOf(ch)) s->transferStatus = expected ? Status::Pending : Status::None;
}

bool TakeStatusLine(ChannelRecord& ch, const char* line, int length) {
  LineState* s = LinesOf(ch);
  return s != nullptr && TakeStatus(s->transferStatus, *s, line, length);
}

// ---- the raw copy ----

int CreateRawFile(ChannelRecord& ch) {
  if (ch.RawLetter == 0) return -1;
  CloseRawFile(ch);
  const char letter[2] = {static_cast<char>(ch.RawLetter), '\0'};
  char path[sizeof ch.EmailPath + 2];
  if (!JoinPath(path, static_cast<int>(sizeof path), ch.EmailDir, letter, ch.EmailFileName)) {
    WriteLogText(ch, "Email: Cannot create raw file\r\n");
    return -1;
  }
  LogFormat(ch, "Email: Saving raw file to '%s'\r\n", path);
  const int handle = os::Hooks().fileCreate(path);
  if (handle <= 0) {
    WriteLogText(ch, "Email: Cannot create raw file\r\n");
    return handle < 0 ? handle : -1;
  }
  ch.RawFile = handle;
  ch.RawBytes = 0;
  if (LineState* s = LinesOf(ch)) s->rawStatus = Status::Pending;
  LogFormat(ch, "Email: File %d opened\r\n", handle);
  return handle;
}

void CloseRawFile(ChannelRecord& ch) {
  if (ch.RawFile == 0) return;
  os::Hooks().fileClose(ch.RawFile);
  ch.RawFile = 0;
  if (LineState* s = LinesOf(ch)) s->rawStatus = Status::None;
}

// Every read of the channel comes here (the channel's line reader calls it), so the line
// tracking sees each piece, also the continuation lines the decoder pulls in.
int WriteRawLine(ChannelRecord& ch, const char* line, int length) {
  if (line == nullptr || length <= 0) return 0;
  NotePiece(ch, line, length);
  if (ch.RawFile == 0) return 0;
  LineState* s = LinesOf(ch);
  if (s != nullptr && TakeStatus(s->rawStatus, *s, line, length)) return 0;
  if (PieceStartsLine(ch) && length >= 3 && line[0] == '.' && line[1] == '\r' && line[2] == '\n') {
    return 0;  // the end-of-message line
  }
  const int written = os::Hooks().fileWrite(ch.RawFile, line, length);
  if (written > 0) ch.RawBytes += written;
  return written;
}

// ---- the e-mail file ----

void FinishEmailFile(ChannelRecord& ch) {
  if (ch.EmailFile == 0) return;
  const int handle = ch.EmailFile;
  FlushEmailBytes(ch);
  os::Hooks().fileClose(handle);
  ch.EmailFile = 0;
  LogFormat(ch, "Email: File %d closed\r\n", handle);
}

// ---- states ----

// 310: create the e-mail file; send RETR unless the message comes from the source file.
int StartRetrievalStep(ChannelRecord& ch, std::uint32_t now) {
  FinishEmailFile(ch);  // a file left open by a failed retrieval is closed first
  if (!JoinPath(ch.EmailPath, static_cast<int>(sizeof ch.EmailPath), ch.EmailDir, "",
                ch.EmailFileName)) {
    CopyText(ch.FailedPath, ch.EmailDir, static_cast<int>(sizeof ch.FailedPath) - 1);
    return FailureExit(ch, 0, ZOV_NO_SUCH_PATH);
  }
  LogFormat(ch, "Email: Saving email file to '%s'\r\n", ch.EmailPath);
  const int handle = os::Hooks().fileCreate(ch.EmailPath);
  if (handle <= 0) {
    ch.EmailFile = 0;
    SetCreateFailName(ch.EmailPath);
    return FailureExit(ch, 0, ZOV_CANNOT_CREATE_FILE);
  }
  ch.EmailFile = handle;
  LogFormat(ch, "Email: File %d opened\r\n", handle);
  StartLineTracking(ch);

  if (ch.SourceMode != 0) {
    ExpectStatusLine(ch, false);  // a stored message has no status line
    ChannelSetTrace(ch, ch.LogHandle);
    ch.NextState = 312;
    return 0;
  }
  FormatText(ch.SendBuffer, "RETR %d", static_cast<int>(ch.MessageNumber));
  if (const std::int32_t rc = SendCommandLine(ch, ZOV_SOCK_READ_ERROR); rc < 0) return rc;
  ExpectStatusLine(ch, true);
  ch.TimeLimit = now + static_cast<std::uint32_t>(Timing(kReplyTimeout));
  if (ch.DecodeState == 1) {
    ch.NextTime = 0;
    ch.NextState = 309;
  } else {
    CreateRawFile(ch);
    ch.NextTime = now + static_cast<std::uint32_t>(Timing(kStepDelay));
    if (ch.NextTime == 0) ch.NextTime = 1;
    ch.NextState = 312;
  }
  return 0;
}

// 309: one line stored as received (dot-stuffing kept, the "." line included).
int StoreUndecodedStep(ChannelRecord& ch, std::uint32_t now) {
  const int wait = Timing(kReadWait);
  if (ChannelWaitReadable(ch, wait) <= 0) {
    // The server paused past the read wait before the "." line.
    if (ch.SourceMode == 0) return FailRetrieval(ch, 0, ZOV_SOCK_TIMEOUT);
    ch.NextState = 313;
    return 0;
  }
  const int n = ChannelReadLine(ch, ch.ReplyBuffer, kReplyRoom, wait, wait);
  if (n < 0) {
    WriteLogText(ch, "[EOF2]\r\n");
    if (ch.SourceMode == 0) return FailRetrieval(ch, n, n);
    ch.NextState = 313;
    return 0;
  }
  if (n == 0) return 0;  // nothing arrived after all: read again
  ch.BytesReceived += static_cast<std::uint32_t>(n);
  if (!TakeStatusLine(ch, ch.ReplyBuffer, n)) {
    const int written = WriteMessageBytes(ch, ch.ReplyBuffer, n);
    if (written < 0) return FailRetrieval(ch, 0, written);
    ch.BytesWritten += static_cast<std::uint32_t>(written);
    if (PieceStartsLine(ch) && IsEndLine(ch.ReplyBuffer, n)) {
      ch.NextState = 313;
      return 0;
    }
  }
  ch.TimeLimit = now + static_cast<std::uint32_t>(Timing(kReplyTimeout));
  return 0;
}

namespace {
// Whether the decoder lets the line just read reach the e-mail file.
bool LineGoesToFile(ChannelRecord& ch) {
  if (ch.DecodeState < 2 || ch.DecodeState > 9) return true;
  const int decision = DecodeLine(ch);
  if (TimingSwitch(kOmitHeaders) && ch.HeadersDone == 0) return false;
  return decision != 0;
}
}  // namespace

// 312: one line through the decoder.
int DecodeLineStep(ChannelRecord& ch, std::uint32_t now) {
  const int wait = Timing(kReadWait);
  if (ChannelWaitReadable(ch, wait) <= 0) {
    // A server that stays silent past the time limit: ended here, so that the raw copy is
    // closed with the failure.
    if (ch.TimeLimit != 0 && os::TickAfter(os::TickMs(), ch.TimeLimit)) {
      return FailRetrieval(ch, 0, ZOV_SOCK_TIMEOUT);
    }
    return 0;
  }
  int n = ChannelReadLine(ch, ch.ReplyBuffer, kReplyRoom, wait, 4 * wait);
  if (n == VS_CLOSED) {
    WriteLogText(ch, "[EOF1]\r\n");
    if (ch.SourceMode == 0) return FailRetrieval(ch, ZOV_SOCK_CLOSED, ZOV_SOCK_CLOSED);
    ch.NextState = 313;
    return 0;
  }
  if (n < 0) return FailRetrieval(ch, n, n);
  if (n == 0) return 0;
  ch.TimeLimit = now + static_cast<std::uint32_t>(Timing(kReplyTimeout));
  if (TakeStatusLine(ch, ch.ReplyBuffer, n)) return 0;

  if (PieceStartsLine(ch) && ch.ReplyBuffer[0] == '.') {
    if (IsEndLine(ch.ReplyBuffer, n)) {
      ch.NextState = 313;
      return 0;
    }
    std::memmove(ch.ReplyBuffer, ch.ReplyBuffer + 1, static_cast<std::size_t>(n));  // NUL too
    --n;
  }
  const bool goes = LineGoesToFile(ch);
  // A write of the decoder that met a failure of the retrieval's own held lines.
  if (const int failed = TakeWriteFailure(ch); failed < 0) return FailRetrieval(ch, 0, failed);
  if (!goes) return 0;

  // The decoder may have rewritten the line (decoded header words).
  n = TextLength(ch.ReplyBuffer);
  ch.BytesReceived += static_cast<std::uint32_t>(n);
  int written = 0;
  if (ch.PartEncoding == 3) {
    const int decoded = QpDecodeLine(ch.ReplyBuffer, ch.LineBuffer);
    written = WriteMessageBytes(ch, ch.LineBuffer, decoded);
  } else {
    written = WriteMessageBytes(ch, ch.ReplyBuffer, n);
  }
  if (written < 0) return FailRetrieval(ch, 0, written);
  return 0;
}

// 313: the end of a transfer (retrieval and TOP): files closed, the input drained.
int EndTransferStep(ChannelRecord& ch, std::uint32_t) {
  // The message's held lines are written first: a failure there fails the retrieval as it
  // would have when that line was taken.
  if (const int failed = FlushAllWrites(ch); failed < 0) return FailRetrieval(ch, 0, failed);
  CloseRawFile(ch);
  ExpectStatusLine(ch, false);
  ChannelDrain(ch);
  WriteLogText(ch, "[CLOSE]\r\n");
  FinishAttachment(ch);
  FinishEmailFile(ch);
  ch.NextState = 0;
  return 0;
}

// ---- the export ----

std::int32_t GetEmailFile(std::int32_t channel, std::int32_t message, const char* fileName,
                          const char* emailDir, const char* attachDir) {
  ChannelRecord* rec = nullptr;
  if (const int check = CheckChannel(channel, &rec); check != 0) return check;
  ChannelRecord& ch = *rec;
  WriteLogText(ch, "*** ZovGetEmailFile\r\n");
  if (ch.ChannelMode != 'P') return ZOV_POP3_ONLY;
  if (message < 1) return ZOV_NO_SUCH_MESSAGE;
  if (fileName == nullptr) return ZOV_MISSING_FILENAME;
  if (NameHoldsPath(fileName)) return ZOV_PATH_NOT_ALLOWED;
  if (emailDir == nullptr) return ZOV_MISSING_EMAIL_PATH;
  if (attachDir == nullptr) return ZOV_MISSING_ATTACH_PATH;
  if (CheckDirectory(ch, emailDir) == 0) return ZOV_NO_SUCH_PATH;
  if (CheckDirectory(ch, attachDir) == 0) return ZOV_NO_SUCH_PATH;
  // Names are never cut: one that does not fit its field would name another file.
  if (strnlen(fileName, kNameChars + 1) > static_cast<std::size_t>(kNameChars)) {
    CopyText(ch.FailedPath, fileName, static_cast<int>(sizeof ch.FailedPath) - 1);
    return ZOV_NO_SUCH_PATH;
  }

  ch.MessageNumber = message;
  CopyText(ch.EmailFileName, fileName, kNameChars);
  CopyText(ch.EmailDir, emailDir, kNameChars);
  CopyText(ch.AttachDir, attachDir, kNameChars);
  std::memset(ch.AttachNameList, 0, kListClearBytes);
  std::memset(ch.ContentTypeList, 0, kListClearBytes);
  std::memset(ch.ContentIdList, 0, kListClearBytes);
  ch.UserBuffer = nullptr;
  ch.UserBufferSize = 0;
  ch.UserBufferUsed = 0;
  ch.Connected = 1;
  ch.NextState = 310;
  ch.StateAfterConnect = 0;
  ch.SockCode = 0;
  ch.BytesReceived = 0;
  ch.BytesDecoded = 0;
  ch.AttachmentsSaved = 0;
  ch.PartEncoding = 0;
  if (ch.DecodeState != 1) ch.DecodeState = 2;
  ch.HeadersDone = 0;
  ch.MimeSeen = 0;  // a per-message flag: the previous message's headers must not shape this one
  ch.Rfc822Part = 0;
  ch.Rfc822Pending = 0;
  ch.RFC822WriteFlag = 0;
  ResetBoundaries(ch);
  ch.NextTime = 0;
  ch.TimeLimit = 0;
  if (ch.AutoCall == 0) return 0;
  if (ch.SourceMode != 0) ch.Connected = 0;
  HoldWrites(ch);
  const std::int32_t result = DriveToEnd(ch);
  ReleaseWrites(ch);  // the host finds every file complete
  return result;
}

}  // namespace zov
