// src/frame/channel.h -- the channel record and the channel table.
//
// One ChannelRecord per channel, allocated in the memory registry (slot index 0) when the
// library is attached. Every exchange keeps all of its state here: driver states and timers,
// parameters, text buffers and the state of the SMTP, POP3 and decoder machines. Text fields
// of n characters are arrays of n + 1 bytes (n characters and a terminator) unless noted.
#pragma once
#include <cstdint>

namespace zov {

constexpr int kMaxChannels = 128;
constexpr int kBigText = 16384;   // LineBuffer, SendBuffer, ReplyBuffer, MessageBuffer
constexpr int kReplyRoom = 8192;  // what the reply readers and line reads use of ReplyBuffer

struct BoundaryRecord {
  std::int32_t Length;  // 0 = free
  char Text[260];
};

constexpr int kTokenChars = 8192;  // longest OAuth access token taken (string 3010)

// The state of one SASL exchange (SMTP AUTH or POP3 AUTH), kept between driver steps.
struct SaslRecord {
  std::uint8_t Mechanism;   // the mechanism of the exchange, 0 none (src/sasl/sasl.h numbers them)
  std::uint8_t Round;       // client messages formed so far
  std::uint8_t Proven;      // SCRAM: the server's signature matched
  char Nonce[48 + 1];       // SCRAM: the client nonce (printable text)
  unsigned char ServerSignature[32];  // SCRAM: what the server must show
};

struct ChannelRecord {
  std::int32_t Channel;

  // Large buffers (log formatting, the line being sent, the reply being read, outgoing read-ahead).
  char LineBuffer[kBigText + 2];
  char SendBuffer[kBigText + 2];
  char ReplyBuffer[kBigText + 2];
  char MessageBuffer[kBigText];

  char LastReply[256 + 1];
  char ServerName[256 + 1];
  char FromAddress[256 + 1];
  char ReplyTo[256 + 1];
  char UserName[64 + 1];
  char Pop3Password[64 + 1];
  char EmailFileName[256 + 1];
  char EmailDir[256 + 1];
  char AttachDir[256 + 1];
  char PartFileName[256 + 2];
  char PartContentType[256 + 2];
  char PartContentId[256 + 2];
  char EmailPath[512 + 2];   // directory + separator + name (D31 refuses what does not fit)
  char AttachPath[512 + 2];
  char AttachNameList[1024 + 2];
  char ContentTypeList[1024 + 2];
  char ContentIdList[1024 + 2];
  char CommandText[32 + 1];
  char Password[64 + 1];
  char WorkText[512];        // 511 characters and a terminator
  char LastRecipient[32 + 1];
  char AuthMechanisms[256];  // 255 characters and a terminator
  std::int32_t AcceptedCount;

  // Pointers into the channel's memory slots (or to a constant empty text).
  char* RecipientCursor;
  char* ToList;
  char* CcList;
  char* BccList;
  char* Subject;
  char* HeaderLines;
  char* MessageText;
  char* AltText;
  char* ImageList;
  char* AttachList;
  char* AttachBegPtr;
  char* AttachEndPtr;
  char* SeparatorPos;
  char* CurrentRecipient;

  std::int32_t Socket;        // vSocket number, -1 = none
  std::uint32_t NextTime;     // no step before this tick; 0 = no wait
  std::uint32_t TimeLimit;    // a step after this tick fails with -8; 0 = none
  std::int32_t StepCount;
  std::uint32_t BytesReceived;  // byte counters wrap (unsigned 32-bit); reported as int32
  std::uint32_t BytesDecoded;
  std::uint32_t BytesWritten;
  std::uint32_t BytesEncoded;
  std::int32_t FromMemory;
  std::int32_t CcDone;
  std::int32_t BccDone;
  std::uint16_t Port;
  std::uint16_t SmtpPort;
  std::uint16_t Pop3Port;
  std::int32_t ReplyCode;

  std::int32_t AttachFile;    // file handles: 0 = none
  std::int32_t AltFile;
  std::int32_t PrevState;
  std::int32_t ThisState;
  std::int32_t NextState;
  std::int32_t StateAfterConnect;
  std::int32_t SockCode;
  std::int32_t LogHandle;
  std::uint32_t MessageCount;
  std::uint8_t ChannelMode;   // 'S', 'P' or 0
  std::int32_t MessageNumber;
  std::uint32_t MessageSize;
  std::uint32_t TopLineCount;
  std::int32_t EmailFile;
  char* UserBuffer;
  std::int32_t UserBufferSize;
  std::int32_t UserBufferUsed;
  std::uint8_t DecodeState;
  std::uint8_t MimeSeen;
  std::int32_t MainBoundaryLength;
  std::int32_t BoundaryLineCount;
  std::int32_t PartEncoding;  // 0 none, 1 7bit, 2 base64, 3 quoted-printable
  std::int32_t VerifyResult;
  std::int32_t AttachmentsSaved;
  std::int32_t NumberingBase;
  std::int32_t NumberingCount;
  std::uint8_t Connected;
  std::uint8_t InlinePart;
  std::int32_t AutoCall;
  std::int32_t NumberingOn;
  std::int32_t BodyType;
  std::uint8_t PendingChar;
  std::uint8_t HeadersDone;
  std::uint8_t DetectImages;
  std::int32_t MessagePos;
  std::int32_t MessageEnd;
  std::int32_t MessageEof;
  std::int32_t SaveUnnamed;
  std::int32_t NonBlockingConnect;
  std::int32_t ContentIdCount;
  std::int32_t AttNumber;
  std::int32_t RawFile;
  std::int32_t RawBytes;
  std::uint8_t IsImage;
  std::uint8_t SendEhlo;
  std::uint8_t UseApop;
  std::uint8_t Rfc822Part;
  std::uint8_t KeepRfc822;
  std::uint8_t Rfc822Pending;
  std::uint8_t RFC822WriteFlag;
  std::uint8_t Rfc822HasDisposition;
  std::uint8_t TextAttachments;
  std::uint8_t ContinueOnReject;
  std::uint8_t Pipelining;        // integer 3030: pipeline the envelope when the server offers it
  std::uint8_t ServerPipelines;   // the last EHLO reply listed PIPELINING
  std::uint8_t PipelinedData;     // DATA went out with the pipelined envelope
  std::uint8_t PipelineCut;       // the envelope stopped at an entry without '<'
  std::int32_t PipelinedRcpts;    // RCPT TO commands that went out with it
  std::int32_t RcptRepliesRead;   // ... of which the replies have been read
  std::int32_t PipelineFailure;   // the first failure among its replies (0: none yet)
  char FailureReply[256 + 1];     // that failure's reply, the LastReply of the failed exchange
  std::uint8_t MarkTextParts;
  std::uint8_t AuthMask;
  std::uint8_t XMailerOn;
  std::uint8_t XMailAgentOn;
  std::uint8_t XOemOn;
  std::uint8_t HtmlMode;
  std::uint8_t ForwardMode;
  std::uint8_t MixedOpen;
  std::uint8_t ImagePhase;
  std::uint8_t RelatedOpen;   // the related part of an HTML message is open
  std::uint8_t HtmlCharset;
  std::uint8_t AttachParamCount;
  std::uint8_t AttachIndex;
  std::uint8_t MultipartKind;
  std::uint8_t SourceMode;
  std::uint8_t RawLetter;
  // International mail: integer parameters 3020 (UTF-8 headers, names and text parts in sent
  // mail) and 3021 (received encoded words and names converted to UTF-8).
  std::uint8_t Utf8Mail;
  std::uint8_t Utf8Decode;
  std::uint8_t SmtpUtf8Offered;  // the last EHLO reply listed SMTPUTF8
  std::uint8_t Utf8Envelope;     // the message being sent has an address outside ASCII
  std::uint8_t Utf8Body;         // its body part is sent as UTF-8, quoted-printable
  std::uint8_t Utf8Alt;          // its plain alternative is sent as UTF-8, quoted-printable
  std::int32_t QpColumn;         // the quoted-printable writer of the alternative text
  std::uint8_t QpAfterCr;
  char FailedPath[128 + 1];
  char MainBoundary[256 + 2];
  BoundaryRecord OtherBoundaries[8];

  // TLS settings of the channel's next session (integer 3001-3003, string 3001-3002).
  std::int32_t TlsMode;        // 0 plain, 1 upgrade when offered, 2 upgrade required, 3 implicit
  std::int32_t TlsVerify;      // 1 chain and name checked, 0 not
  std::int32_t TlsMinVersion;  // 12 or 13
  char TlsCaFile[256 + 1];     // empty: the system store
  char TlsServerName[256 + 1]; // empty: the server name given to the connect call
  std::int32_t TlsAttempted;   // the session has tried its upgrade (2: EHLO refused, HELO follows)
  std::int32_t TlsMidLine;     // CAPA: the last piece read did not end its line
  std::int32_t TlsOffered;     // CAPA listed STLS
  // SASL logins: the OAuth 2 access token (string 3010, never logged), POP3 AUTH instead of
  // USER/PASS (integer 3010) and the exchange in progress.
  char OAuthToken[kTokenChars + 1];
  std::uint8_t Pop3Sasl;
  SaslRecord Sasl;
};

// Library-wide channel table (src/frame/channel.cpp).
extern ChannelRecord* ChannelTable[kMaxChannels];
std::uint16_t ChannelCountValue();  // 0 = not attached

// The two checks every channel export begins with: -71 when not attached, -73 when the
// channel is out of range; otherwise 0 and *out = the record.
int CheckChannel(std::int32_t channel, ChannelRecord** out);

// Sets the creation values of a fresh, zero-filled record.
void InitChannelRecord(ChannelRecord& ch, int channel);

}  // namespace zov
