// src/exports/exports.cpp -- the exported C functions: each forwards to the library's
// implementation of the same name in namespace zov (src/exports/api.h).
#include "exports/api.h"
#include "zovml.h"

#include "driver/chanio.h"
#include "driver/hooks.h"
#include "frame/hooks.h"
#include "pop3/retrieve.h"
#include "pop3/seams.h"
#include "smtp/seams.h"

namespace {
// The lower layers reach the work of the higher ones through their hook tables, filled here
// once, before the first channel exists.
bool ConnectLayers() {
  zov::FrameHooks& frame = zov::FrameLayerHooks();
  frame.channelPoll = &zov::ChannelPoll;
  frame.channelSetTrace = &zov::ChannelSetTrace;
  zov::ProtocolHooks& protocols = zov::ProtocolLayerHooks();
  protocols.writeRawLine = &zov::WriteRawLine;
  protocols.closeRawFile = &zov::CloseRawFile;
  protocols.finishAttachment = &zov::FinishAttachment;
  protocols.finishEmailFile = &zov::FinishEmailFile;
  protocols.resetDecoder = &zov::ResetBoundaries;
  protocols.closeInputFile = &zov::CloseInputFile;
  protocols.closeAltFile = &zov::CloseAltFile;
  return true;
}
}  // namespace

extern "C" {

ZOV_API int32_t ZOV_CALL ZovAttach(int32_t channels) {
  static const bool connected = ConnectLayers();
  static_cast<void>(connected);
  return zov::Attach(channels);
}
ZOV_API int32_t ZOV_CALL ZovRelease(void) { return zov::Release(); }
ZOV_API int32_t ZOV_CALL ZovErrorText(int32_t channel, int32_t code, char *buffer, int32_t size) { return zov::ErrorText(channel, code, buffer, size); }
ZOV_API int32_t ZOV_CALL ZovIntegerParam(int32_t channel, int32_t code, int32_t value) { return zov::IntegerParam(channel, code, value); }
ZOV_API int32_t ZOV_CALL ZovStringParam(int32_t channel, int32_t code, const char *text) { return zov::StringParam(channel, code, text); }
ZOV_API int32_t ZOV_CALL ZovDebug(int32_t channel, int32_t type, char *buffer, int32_t size) { return zov::Debug(channel, type, buffer, size); }
ZOV_API int32_t ZOV_CALL ZovStatistics(int32_t channel, int32_t type) { return zov::Statistics(channel, type); }
ZOV_API int32_t ZOV_CALL ZovDriver(int32_t channel) { return zov::Driver(channel); }
ZOV_API int32_t ZOV_CALL ZovClose(int32_t channel) { return zov::Close(channel); }
ZOV_API int32_t ZOV_CALL ZovAbort(int32_t channel) { return zov::Abort(channel); }
ZOV_API int32_t ZOV_CALL ZovCommand(int32_t channel, const char *text) { return zov::Command(channel, text); }
ZOV_API int32_t ZOV_CALL ZovSmtpConnect(int32_t channel, const char *server, const char *from, const char *replyTo) { return zov::SmtpConnect(channel, server, from, replyTo); }
ZOV_API int32_t ZOV_CALL ZovVerifyUser(int32_t channel, const char *addresses) { return zov::VerifyUser(channel, addresses); }
ZOV_API int32_t ZOV_CALL ZovSendEmail(int32_t channel, const char *to, const char *cc, const char *bcc, const char *subject, const char *message, const char *attachments) { return zov::SendEmail(channel, to, cc, bcc, subject, message, attachments); }
ZOV_API int32_t ZOV_CALL ZovSendHTML(int32_t channel, const char *to, const char *cc, const char *bcc, const char *subject, const char *html, const char *images, const char *altText, const char *attachments) { return zov::SendHTML(channel, to, cc, bcc, subject, html, images, altText, attachments); }
ZOV_API int32_t ZOV_CALL ZovForwardEmail(int32_t channel, const char *to, const char *cc, const char *bcc, const char *subject, const char *message, const char *attachments) { return zov::ForwardEmail(channel, to, cc, bcc, subject, message, attachments); }
ZOV_API int32_t ZOV_CALL ZovAttachmentParams(const char *contentType, const char *encoding, const char *disposition, const char *extraLine) { return zov::AttachmentParams(contentType, encoding, disposition, extraLine); }
ZOV_API int32_t ZOV_CALL ZovVerifyFormat(const char *address) { return zov::VerifyFormat(address); }
ZOV_API int32_t ZOV_CALL ZovPop3Connect(int32_t channel, const char *server, const char *user, const char *password) { return zov::Pop3Connect(channel, server, user, password); }
ZOV_API int32_t ZOV_CALL ZovPop3Source(int32_t channel, const char *path) { return zov::Pop3Source(channel, path); }
ZOV_API int32_t ZOV_CALL ZovGetEmailCount(int32_t channel) { return zov::GetEmailCount(channel); }
ZOV_API int32_t ZOV_CALL ZovGetEmailSize(int32_t channel, int32_t message) { return zov::GetEmailSize(channel, message); }
ZOV_API int32_t ZOV_CALL ZovGetEmailLines(int32_t channel, int32_t message, int32_t lines, char *buffer, int32_t size) { return zov::GetEmailLines(channel, message, lines, buffer, size); }
ZOV_API int32_t ZOV_CALL ZovGetEmailUID(int32_t channel, int32_t message, char *buffer, int32_t size) { return zov::GetEmailUID(channel, message, buffer, size); }
ZOV_API int32_t ZOV_CALL ZovDeleteEmail(int32_t channel, int32_t message) { return zov::DeleteEmail(channel, message); }
ZOV_API int32_t ZOV_CALL ZovGetEmailFile(int32_t channel, int32_t message, const char *fileName, const char *emailDir, const char *attachDir) { return zov::GetEmailFile(channel, message, fileName, emailDir, attachDir); }
ZOV_API int32_t ZOV_CALL ZovEncodeBuffer(const char *input, char *output, int32_t length) { return zov::EncodeBuffer(input, output, length); }
ZOV_API int32_t ZOV_CALL ZovDecodeBuffer(const char *input, char *output, int32_t length) { return zov::DecodeBuffer(input, output, length); }
ZOV_API int32_t ZOV_CALL ZovQuoteBuffer(const char *text, char *output, int32_t size) { return zov::QuoteBuffer(text, output, size); }
ZOV_API int32_t ZOV_CALL ZovDecodeUU(const char *line, char *output) { return zov::DecodeUU(line, output); }
ZOV_API int32_t ZOV_CALL ZovExtractText(const char *text, const char *key, char *output, int32_t size) { return zov::ExtractText(text, key, output, size); }
ZOV_API int32_t ZOV_CALL ZovExtractLine(const char *text, int32_t line, char *output, int32_t size) { return zov::ExtractLine(text, line, output, size); }
ZOV_API int32_t ZOV_CALL ZovEncodeUTF8(int32_t value, char *output) { return zov::EncodeUTF8(value, output); }
ZOV_API int32_t ZOV_CALL ZovDecodeUTF8(const char *input, char *output) { return zov::DecodeUTF8(input, output); }
ZOV_API int32_t ZOV_CALL ZovShortToByte(char *buffer) { return zov::ShortToByte(buffer); }
ZOV_API int32_t ZOV_CALL ZovByteToShort(char *buffer) { return zov::ByteToShort(buffer); }

}  // extern "C"
