// src/driver/answers.h -- the CRAM-MD5 and APOP answers, formed in the channel's WorkText.
#pragma once

namespace zov {

struct ChannelRecord;
// WorkText = UserName, one space, the 32 hexadecimal digits of digest.
void DigestAnswer(ChannelRecord& ch, const unsigned char digest[16]);
// WorkText holds the decoded challenge; keyed with Password.
void CramMd5Answer(ChannelRecord& ch);
// The same for a challenge held outside WorkText (length bytes, cut at its first CR), so that
// a challenge longer than WorkText is hashed whole; only the answer goes to WorkText.
void CramMd5Answer(ChannelRecord& ch, const char* challenge, int length);
// WorkText holds the greeting's timestamp followed by Pop3Password.
void ApopAnswer(ChannelRecord& ch);

}  // namespace zov
