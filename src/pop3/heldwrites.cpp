// src/pop3/heldwrites.cpp -- held writes of the e-mail file and the attachment files (see
// heldwrites.h). One fixed record per channel: memory does not depend on the message size.
#include "pop3/heldwrites.h"

#include <cstring>

#include "driver/diskwriter.h"
#include "frame/channel.h"
#include "platform/platform.h"

namespace zov {
namespace {

constexpr int kHeldBytes = 32768;
constexpr int kHeldWrites = 1024;  // writes gathered at most before they go out

// The bytes of up to kHeldWrites writes of one file, and where each write ends. Writes whose
// failure the retrieval checks and writes it does not check are never held together.
struct Held {
  std::int32_t file;  // the handle the bytes belong to
  int used;
  int count;
  bool checked;       // the writes are checked ones (the retrieval's own e-mail lines)
  std::uint16_t ends[kHeldWrites];  // end offset of each write in bytes
  char bytes[kHeldBytes];
};

struct ChannelWrites {
  bool holding;
  std::int32_t failure;  // unreported failure of a checked e-mail write, 0 if none
  Held email;
  Held attach;
};

// Indexed by channel number; a channel is driven by one thread at a time.
ChannelWrites gWrites[kMaxChannels];

ChannelWrites* Holding(const ChannelRecord& ch) {
  if (ch.Channel < 0 || ch.Channel >= kMaxChannels) return nullptr;
  ChannelWrites& w = gWrites[ch.Channel];
  return w.holding ? &w : nullptr;
}

// One write of the file's own kind: the disk writer for the e-mail file (it logs failures),
// the platform call for an attachment.
int WriteOut(bool email, std::int32_t file, const char* data, int length) {
  return email ? WriteToDiskAll(file, data, length) : os::Hooks().fileWrite(file, data, length);
}

// The held writes go out in one write (continued after a short one). A failure of that write
// counts as the failure of the held write it stopped in, exactly once, as if that write had
// been made alone: the disk writer has logged it; a checked write's failure is kept for the
// retrieval to answer, and nothing after it is written (the retrieval ends there); an
// unchecked write is lost and the writes after it are made one by one, each on its own.
void Flush(ChannelWrites& w, Held& h, bool email) {
  if (h.used == 0) return;
  int done = 0;
  int r = 0;
  while (done < h.used) {
    r = WriteOut(email, h.file, h.bytes + done, h.used - done);
    if (r <= 0) break;
    done += r;
  }
  if (done < h.used && r < 0 && h.checked) {
    if (w.failure == 0) w.failure = r;
  } else if (done < h.used) {
    int i = 0;
    while (h.ends[i] <= done) ++i;  // the write the bytes stopped in
    int from = done;
    if (r < 0) from = h.ends[i++];  // that write failed: it is lost
    for (; i < h.count; ++i) {
      const int end = h.ends[i];
      if (end > from) {
        const int one = WriteOut(email, h.file, h.bytes + from, end - from);
        if (one < 0 && h.checked) {
          if (w.failure == 0) w.failure = one;
          break;
        }
      }
      from = end;
    }
  }
  h.used = 0;
  h.count = 0;
}

int TakeFailure(ChannelWrites& w) {
  const std::int32_t failure = w.failure;
  w.failure = 0;
  return failure;
}

// Adds the write to h for file; a write that does not fit the buffer even when it is empty
// goes out at once (answering its result), else the answer is the length.
int Hold(ChannelWrites& w, Held& h, bool email, std::int32_t file, const char* data, int length,
         bool checked) {
  if (h.used > 0 && (h.file != file || h.checked != checked || length > kHeldBytes - h.used ||
                     h.count == kHeldWrites)) {
    Flush(w, h, email);
  }
  if (w.failure != 0) return length;  // the retrieval ends with the line that failed
  if (length >= kHeldBytes) return WriteOut(email, file, data, length);
  std::memcpy(h.bytes + h.used, data, static_cast<std::size_t>(length));
  h.used += length;
  h.file = file;
  h.checked = checked;
  h.ends[h.count++] = static_cast<std::uint16_t>(h.used);
  return length;
}

}  // namespace

void HoldWrites(ChannelRecord& ch) {
  if (ch.Channel < 0 || ch.Channel >= kMaxChannels) return;
  ChannelWrites& w = gWrites[ch.Channel];
  w.holding = true;
  w.failure = 0;
}

void ReleaseWrites(ChannelRecord& ch) {
  ChannelWrites* w = Holding(ch);
  if (w == nullptr) return;
  Flush(*w, w->attach, false);
  Flush(*w, w->email, true);
  w->failure = 0;
  w->holding = false;
}

int WriteEmailBytes(ChannelRecord& ch, const char* data, int length, bool checked) {
  ChannelWrites* w = Holding(ch);
  if (w == nullptr || ch.EmailFile == 0 || length <= 0) return WriteToDiskAll(ch.EmailFile, data, length);
  // After a failed line of the retrieval nothing more is written: the retrieval ends with it.
  if (w->failure != 0) return checked ? TakeFailure(*w) : length;
  const int r = Hold(*w, w->email, true, ch.EmailFile, data, length, checked);
  if (!checked) return r;
  const int failure = TakeFailure(*w);
  return failure < 0 ? failure : r;
}

void WriteAttachBytes(ChannelRecord& ch, const char* data, int length) {
  ChannelWrites* w = Holding(ch);
  if (w == nullptr || ch.AttachFile == 0 || length <= 0) {
    os::Hooks().fileWrite(ch.AttachFile, data, length);
    return;
  }
  if (w->failure != 0) return;  // the retrieval ends with the line that failed
  Hold(*w, w->attach, false, ch.AttachFile, data, length, false);
}

void FlushEmailBytes(ChannelRecord& ch) {
  if (ChannelWrites* w = Holding(ch)) Flush(*w, w->email, true);
}

void FlushAttachBytes(ChannelRecord& ch) {
  if (ChannelWrites* w = Holding(ch)) Flush(*w, w->attach, false);
}

int FlushAllWrites(ChannelRecord& ch) {
  ChannelWrites* w = Holding(ch);
  if (w == nullptr) return 0;
  Flush(*w, w->attach, false);
  Flush(*w, w->email, true);
  return TakeFailure(*w);
}

int TakeWriteFailure(ChannelRecord& ch) {
  ChannelWrites* w = Holding(ch);
  return w != nullptr ? TakeFailure(*w) : 0;
}

}  // namespace zov
