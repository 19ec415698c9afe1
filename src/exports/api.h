// src/exports/api.h -- the library's implementations of the 36 exported functions.
// exports.cpp forwards each exported C function to the function of the same name
// (without "Zov") here; each subsystem defines its own.
#pragma once
#include <cstdint>

namespace zov {
std::int32_t Attach(std::int32_t channels);
std::int32_t Release();
std::int32_t ErrorText(std::int32_t channel, std::int32_t code, char* buffer, std::int32_t size);
std::int32_t IntegerParam(std::int32_t channel, std::int32_t code, std::int32_t value);
std::int32_t StringParam(std::int32_t channel, std::int32_t code, const char* text);
std::int32_t Debug(std::int32_t channel, std::int32_t type, char* buffer, std::int32_t size);
std::int32_t Statistics(std::int32_t channel, std::int32_t type);
// Defined in src/driver/steps.cpp. A channel that fails CheckChannel returns that code and no step
// runs. Otherwise one step runs and held-back data lines are pushed out before returning, since
// the next call may come much later. A result of 0 means idle, a negative one a failure.
std::int32_t Driver(std::int32_t channel);
std::int32_t Close(std::int32_t channel);
std::int32_t Abort(std::int32_t channel);
std::int32_t Command(std::int32_t channel, const char* text);
// The three texts have the same type, so a caller that swaps from and replyTo still compiles.
std::int32_t SmtpConnect(std::int32_t channel, const char* server, const char* from, const char* replyTo);
std::int32_t VerifyUser(std::int32_t channel, const char* addresses);
std::int32_t SendEmail(std::int32_t channel, const char* to, const char* cc, const char* bcc,
                       const char* subject, const char* message, const char* attachments);
// The images and altText arguments stand between the HTML text and the attachments, so the last
// argument of SendEmail is not in the same place here.
std::int32_t SendHTML(std::int32_t channel, const char* to, const char* cc, const char* bcc,
                      const char* subject, const char* html, const char* images, const char* altText,
                      const char* attachments);
// The parameter list equals that of SendEmail, so the compiler cannot tell a call to the wrong one
// of the two.
std::int32_t ForwardEmail(std::int32_t channel, const char* to, const char* cc, const char* bcc,
                          const char* subject, const char* message, const char* attachments);
// No channel is passed, so a call cannot say which channel its values are meant for.
std::int32_t AttachmentParams(const char* contentType, const char* encoding, const char* disposition,
                              const char* extraLine);
std::int32_t VerifyFormat(const char* address);
std::int32_t Pop3Connect(std::int32_t channel, const char* server, const char* user, const char* password);
std::int32_t Pop3Source(std::int32_t channel, const char* path);
std::int32_t GetEmailCount(std::int32_t channel);
std::int32_t GetEmailSize(std::int32_t channel, std::int32_t message);
// Both message and lines are plain 32-bit numbers; their order is the sole thing that tells them
// apart.
std::int32_t GetEmailLines(std::int32_t channel, std::int32_t message, std::int32_t lines, char* buffer,
                           std::int32_t size);
std::int32_t GetEmailUID(std::int32_t channel, std::int32_t message, char* buffer, std::int32_t size);
std::int32_t DeleteEmail(std::int32_t channel, std::int32_t message);
std::int32_t GetEmailFile(std::int32_t channel, std::int32_t message, const char* fileName,
                          const char* emailDir, const char* attachDir);
// The one count is length; no separate argument gives the room in output.
std::int32_t EncodeBuffer(const char* input, char* output, std::int32_t length);
std::int32_t DecodeBuffer(const char* input, char* output, std::int32_t length);
std::int32_t QuoteBuffer(const char* text, char* output, std::int32_t size);
// Neither the line nor the output comes with a size.
std::int32_t DecodeUU(const char* line, char* output);
std::int32_t ExtractText(const char* text, const char* key, char* output, std::int32_t size);
std::int32_t ExtractLine(const char* text, std::int32_t line, char* output, std::int32_t size);
std::int32_t EncodeUTF8(std::int32_t value, char* output);
std::int32_t DecodeUTF8(const char* input, char* output);
// The single pointer is the whole interface: no length and no second buffer are passed.
std::int32_t ShortToByte(char* buffer);
std::int32_t ByteToShort(char* buffer);
}  // namespace zov
