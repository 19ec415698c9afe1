// src/driver/states.h -- every driver state of the library, once.
//
// Each list maps a state number to the function that runs it and a short description.
// The lists expand into the handler declarations (below) and into the driver's step table
// (src/driver/steps.cpp), so number, function and name cannot drift apart. Handlers live
// with their exchange: connect and raw command in src/driver, implicit TLS in
// src/driver/securestart.cpp, QUIT in src/driver/quit.cpp, SMTP states in src/smtp (STARTTLS in
// src/smtp/starttls.cpp), POP3 states in src/pop3 (CAPA and STLS in src/pop3/stls.cpp).
//
// A handler runs one step. It answers 0 after a normal step (it has set NextState, or left
// it unchanged to run again), or the negative result of FailureExit when the step failed.
#pragma once
#include <cstdint>

#define ZOV_CONNECT_STATES(X)                                             \
  X(101, CreateSocketStep,    "take a vSocket")                           \
  X(102, HostNameNowStep,     "find the local host name (at once)")       \
  X(103, LocalHostStep,       "find the local host name")                 \
  X(104, ResolveServerStep,   "resolve the server")                       \
  X(105, ConnectServerStep,   "connect")                                  \
  X(106, WaitConnectedStep,   "wait until the connection is writable")   \
  X(107, BeginImplicitTlsStep, "begin TLS right after the connect")       \
  X(108, ImplicitHandshakeStep, "one step of the implicit TLS handshake")

#define ZOV_RAW_COMMAND_STATES(X)                                         \
  X(298, SendRawSmtpStep,     "send the raw command (SMTP)")              \
  X(299, ReadRawSmtpStep,     "read its reply (SMTP)")                    \
  X(398, SendRawPop3Step,     "send the raw command (POP3)")              \
  X(399, ReadRawPop3Step,     "read its reply (POP3)")

#define ZOV_QUIT_STATES(X)                                                \
  X(258, SendQuitStep,        "send QUIT")                                \
  X(259, ReadQuitStep,        "read the QUIT reply, drain the input")

#define ZOV_SMTP_SESSION_STATES(X)                                        \
  X(150, SendAuthCramStep,    "send AUTH CRAM-MD5")                       \
  X(151, ReadCramChallengeStep, "read the CRAM-MD5 challenge")            \
  X(152, SendCramAnswerStep,  "send the CRAM-MD5 answer")                 \
  X(153, ReadCramResultStep,  "read the CRAM-MD5 result")                 \
  X(160, SendAuthLoginStep,   "send AUTH LOGIN")                          \
  X(162, SendLoginUserStep,   "send the LOGIN user name")                 \
  X(163, SendLoginPasswordStep, "send the LOGIN password")                \
  X(164, ReadLoginResultStep, "read the LOGIN result")                    \
  X(170, SendAuthPlainStep,   "send AUTH PLAIN with credentials")         \
  X(171, ReadPlainResultStep, "read the PLAIN result")                    \
  X(180, SendStartTlsStep,    "send STARTTLS")                            \
  X(181, ReadStartTlsStep,    "read the STARTTLS reply")                  \
  X(182, BeginStartTlsStep,   "begin TLS after the 220")                  \
  X(183, StartTlsHandshakeStep, "one step of the STARTTLS handshake")     \
  X(184, SendSaslAuthStep,    "send AUTH with the first SASL message")    \
  X(185, ReadSaslReplyStep,   "read a SASL challenge or the result")      \
  X(200, StartSmtpStep,       "write the banner, connect")                \
  X(201, ReadGreetingStep,    "read the greeting")                        \
  X(202, SendHeloStep,        "send HELO or EHLO")                        \
  X(203, ReadHeloStep,        "read the HELO/EHLO reply, choose AUTH")    \
  X(270, TakeVerifyEntryStep, "take the next address to verify")          \
  X(271, SendVrfyStep,        "send VRFY")                                \
  X(272, ReadVrfyStep,        "read the VRFY reply")

#define ZOV_ENVELOPE_STATES(X)                                            \
  X(204, SendMailFromStep,    "send MAIL FROM")                           \
  X(205, ReadMailFromStep,    "read MAIL FROM reply, pick first list")    \
  X(206, TakeRecipientStep,   "cut the next <address> from the list")     \
  X(207, SendRcptToStep,      "send RCPT TO")                             \
  X(208, ReadRcptStep,        "read RCPT reply and decide")               \
  X(209, SendDataStep,        "send DATA")                                \
  X(210, ReadDataStep,        "read the 354, start composition")          \
  X(211, SendRsetStep,        "send RSET")                                \
  X(212, ReadRsetStep,        "read the RSET reply, end the exchange")    \
  X(213, SendPipelinedEnvelopeStep, "send MAIL FROM, every RCPT TO (and DATA) at once") \
  X(214, ReadPipelinedMailStep, "read the MAIL FROM reply")               \
  X(215, ReadPipelinedRcptStep, "read one RCPT TO reply")                 \
  X(216, ReadPipelinedDataStep, "read the DATA reply")                    \
  X(217, EndEmptyDataStep,    "end a data phase no recipient takes")      \
  X(218, ReadEmptyDataStep,   "read its reply, then RSET")

#define ZOV_COMPOSE_STATES(X)                                             \
  X(220, HtmlBodyEntryStep,   "enter composition (HTML body type)")      \
  X(221, MailerLineStep,      "X-Mailer / X-Mail-Agent")                  \
  X(222, OemLineStep,         "X-OEM")                                    \
  X(223, DateHeaderStep,      "Date")                                     \
  X(224, ToHeaderStep,        "To")                                       \
  X(225, FromHeaderStep,      "From")                                     \
  X(226, ReplyToHeaderStep,   "Reply-To")                                 \
  X(227, SubjectHeaderStep,   "Subject")                                  \
  X(228, ExtraHeaderStep,     "extra header lines")                       \
  X(229, CcHeaderStep,        "CC")                                       \
  X(230, MimeVersionStep,     "MIME-Version")                             \
  X(231, MultipartTypeStep,   "top-level multipart Content-Type")         \
  X(233, EndHeaderStep,       "empty line ending the header")             \
  X(234, OpenStructureStep,   "open the MIME structure")                  \
  X(236, BodyHeaderStep,      "body part Content-Type")                   \
  X(237, BodyEncodingStep,    "body part transfer encoding")              \
  X(239, ResetBodyStep,       "reset the line reader")                    \
  X(240, BodyFromMemoryStep,  "body from memory")                         \
  X(241, BodyLineStep,        "one body line from memory")                \
  X(244, OpenBodyFileStep,    "open the message file")                    \
  X(245, BodyFileLineStep,    "one body line from the file")              \
  X(251, EndMessageStep,      "closing boundary and the final dot")       \
  X(252, ReadMessageReplyStep, "read the reply to the final dot")         \
  X(400, AltHeaderStep,       "alternative part header")                  \
  X(401, AltTextStep,         "alternative text from memory")             \
  X(402, OpenAltFileStep,     "open the alternative-text file")           \
  X(403, AltFileBlockStep,    "one block of the alternative-text file")   \
  X(404, AltEndStep,          "boundary after the alternative part")

#define ZOV_ATTACH_STATES(X)                                              \
  X(260, PartBoundaryStep,    "boundary before an image or attachment")   \
  X(261, PartTypeStep,        "Content-Type (and Content-ID)")            \
  X(262, PartEncodingStep,    "Content-Transfer-Encoding")                \
  X(263, PartDispositionStep, "Content-Disposition")                      \
  X(264, PartExtraLineStep,   "extra line and the empty line")            \
  X(265, OpenPartFileStep,    "open the file of the part")                \
  X(266, Base64LineStep,      "one Base64 line of the file")              \
  X(268, TextPartLineStep,    "one text line of the file")

#define ZOV_POP3_STATES(X)                                                \
  X(300, StartPop3Step,       "write the banner, connect")                \
  X(301, ReadPop3GreetingStep, "read the greeting and APOP timestamp")    \
  X(302, SendApopStep,        "send APOP")                                \
  X(303, SendUserStep,        "send USER")                                \
  X(304, ReadUserStep,        "read the USER reply")                      \
  X(305, SendPassStep,        "send PASS")                                \
  X(306, ReadLoginStep,       "read the login reply")                     \
  X(307, SendStatStep,        "send STAT")                                \
  X(308, ReadStatStep,        "read the STAT reply")                      \
  X(311, SendTopStep,         "send TOP")                                 \
  X(314, ReadTopLineStep,     "read one TOP line")                        \
  X(315, SendDeleStep,        "send DELE")                                \
  X(316, ReadDeleStep,        "read the DELE reply")                      \
  X(317, SendListStep,        "send LIST")                                \
  X(318, ReadListStep,        "read the LIST reply")                      \
  X(320, SendUidlStep,        "send UIDL")                                \
  X(321, ReadUidlLineStep,    "read one UIDL line")                       \
  X(330, SendCapaStep,        "send CAPA")                                \
  X(331, ReadCapaStep,        "read the CAPA status line")                \
  X(332, ReadCapaLineStep,    "read one capability line")                 \
  X(333, SendStlsStep,        "send STLS")                                \
  X(334, ReadStlsStep,        "read the STLS reply")                      \
  X(335, BeginStlsStep,       "begin TLS after the +OK")                  \
  X(336, StlsHandshakeStep,   "one step of the STLS handshake")           \
  X(340, SendSaslCapaStep,    "send CAPA before AUTH")                    \
  X(341, ReadSaslCapaStep,    "read the CAPA status line before AUTH")    \
  X(342, ReadSaslCapaLineStep, "read one CAPA line, choose the mechanism") \
  X(343, SendPop3AuthStep,    "send AUTH (RFC 5034)")                     \
  X(344, ReadPop3AuthStep,    "read a continuation or the AUTH result")

#define ZOV_RETRIEVE_STATES(X)                                            \
  X(309, StoreUndecodedStep,  "store one line undecoded")                 \
  X(310, StartRetrievalStep,  "create the e-mail file, send RETR")        \
  X(312, DecodeLineStep,      "read and decode one line")                 \
  X(313, EndTransferStep,     "close files, drain the input")

#define ZOV_ALL_STATES(X)                                                 \
  ZOV_CONNECT_STATES(X) ZOV_RAW_COMMAND_STATES(X) ZOV_QUIT_STATES(X)      \
  ZOV_SMTP_SESSION_STATES(X) ZOV_ENVELOPE_STATES(X) ZOV_COMPOSE_STATES(X) \
  ZOV_ATTACH_STATES(X) ZOV_POP3_STATES(X) ZOV_RETRIEVE_STATES(X)

namespace zov {
// The prototypes take the record by reference, so the bare name is enough here; a handler that
// touches its fields includes frame/channel.h.
struct ChannelRecord;
// The signature must match StepFn in steps.cpp, or the table does not compile. The number and the
// text go unused in this expansion. The argument now is the tick the driver holds for this step,
// so a timer armed from it counts from the start of the step and not from the end of its sends or
// reads.
#define ZOV_DECLARE_STEP(num, fn, text) int fn(ChannelRecord& ch, std::uint32_t now);
ZOV_ALL_STATES(ZOV_DECLARE_STEP)
#undef ZOV_DECLARE_STEP
}  // namespace zov
