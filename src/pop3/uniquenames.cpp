// src/pop3/uniquenames.cpp -- unique attachment names within one retrieval.
//
// The table keeps, per channel, one entry for each name a part asked for (its base): a hash of
// the name and how many files were saved under it. The n-th file of a base (n >= 2) is named
// "<stem>-<n><ext>", so a name is taken when it is a base already saved, or when it reads as
// "<stem>-<n><ext>" of a base that has saved n files or more. Hash collisions can only add a
// number that was not needed, never let two parts share a file. A message that names more
// different files than the table holds has its further names checked against the directory.
#include "pop3/uniquenames.h"

#include <cstdint>
#include <cstring>

#include "codec/text.h"
#include "frame/channel.h"
#include "platform/platform.h"

namespace zov {
namespace {

constexpr int kSlots = 1024;        // entries per channel (a power of two)
constexpr int kMaxUsed = kSlots * 3 / 4;
constexpr int kNameLimit = 255;

struct Entry {
  std::uint32_t hash;   // 0 = free
  std::int32_t count;   // files saved under this base
};

struct Table {
  Entry entries[kSlots];
  int used;
  // The file chosen last, counted once it is saved.
  std::uint32_t pendingBase;
  std::int32_t pendingIndex;
  std::uint32_t pendingLiteral;  // a shortened name that no base reads back to, or 0
};
Table gTables[kMaxChannels + 1];

Table& TableOf(const ChannelRecord& ch) {
  return gTables[(ch.Channel >= 0 && ch.Channel < kMaxChannels) ? ch.Channel : kMaxChannels];
}

char Fold(char c) {
#ifdef _WIN32
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');  // Windows names ignore case
#endif
  return c;
}

std::uint32_t Hash(const char* text, int length) {
  std::uint32_t h = 2166136261u;
  for (int i = 0; i < length; ++i) {
    h ^= static_cast<unsigned char>(Fold(text[i]));
    h *= 16777619u;
  }
  return h == 0 ? 1 : h;
}

Entry* Find(Table& t, std::uint32_t hash) {
  for (int i = 0; i < kSlots; ++i) {
    Entry& e = t.entries[(hash + static_cast<std::uint32_t>(i)) & (kSlots - 1)];
    if (e.hash == hash) return &e;
    if (e.hash == 0) return nullptr;
  }
  return nullptr;
}

void Count(Table& t, std::uint32_t hash, std::int32_t count) {
  if (Entry* e = Find(t, hash)) {
    if (count > e->count) e->count = count;
    return;
  }
  if (t.used >= kMaxUsed) return;
  for (int i = 0; i < kSlots; ++i) {
    Entry& e = t.entries[(hash + static_cast<std::uint32_t>(i)) & (kSlots - 1)];
    if (e.hash == 0) {
      e.hash = hash;
      e.count = count;
      ++t.used;
      return;
    }
  }
}

// Where the number goes: before the last dot that is not the first character.
int StemLength(const char* name, int length) {
  for (int i = length - 1; i > 0; --i)
    if (name[i] == '.') return i;
  return length;
}

// "<stem>-<number><ext>" into out (256 bytes), the stem shortened to stay within 255 bytes.
// Answers true when it had to be shortened.
bool Numbered(const char* base, int number, char* out) {
  const int length = TextLength(base);
  const int stem = StemLength(base, length);
  char digits[16];
  int d = 0;
  for (int v = number; v > 0; v /= 10) digits[d++] = static_cast<char>('0' + v % 10);
  const int extLength = length - stem;
  int keep = stem;
  if (keep + 1 + d + extLength > kNameLimit) keep = kNameLimit - 1 - d - extLength;
  if (keep < 0) keep = 0;
  std::memcpy(out, base, static_cast<std::size_t>(keep));
  int k = keep;
  out[k++] = '-';
  while (d > 0) out[k++] = digits[--d];
  std::memcpy(out + k, base + stem, static_cast<std::size_t>(extLength));
  k += extLength;
  out[k] = '\0';
  return keep < stem;
}

bool FileExists(const char* dir, const char* name) {
  char path[600];
  const int n = CopyText(path, dir, 256);
  int k = n;
  if (k > 0 && path[k - 1] != '/' && path[k - 1] != '\\') path[k++] = os::kPathSeparator;
  CopyText(path + k, name, kNameLimit);
  const int file = os::Hooks().fileOpenRead(path);
  if (file <= 0) return false;
  os::Hooks().fileClose(file);
  return true;
}

bool Taken(Table& t, const char* name, const char* dir) {
  const int length = TextLength(name);
  if (const Entry* e = Find(t, Hash(name, length)); e != nullptr && e->count >= 1) return true;
  // "<stem>-<n><ext>": the n-th file of the base "<stem><ext>".
  const int stem = StemLength(name, length);
  int i = stem;
  while (i > 0 && name[i - 1] >= '0' && name[i - 1] <= '9') --i;
  if (i < stem && i > 0 && name[i - 1] == '-' && name[i] != '0' && stem - i <= 9) {
    std::int32_t number = 0;
    for (int j = i; j < stem; ++j) number = number * 10 + (name[j] - '0');
    char base[kNameLimit + 1];
    std::memcpy(base, name, static_cast<std::size_t>(i - 1));
    std::memcpy(base + i - 1, name + stem, static_cast<std::size_t>(length - stem));
    base[i - 1 + length - stem] = '\0';
    if (const Entry* e = Find(t, Hash(base, TextLength(base))); e != nullptr && e->count >= number) return true;
  }
  return t.used >= kMaxUsed && FileExists(dir, name);
}

}  // namespace

void ResetSavedNames(ChannelRecord& ch) {
  Table& t = TableOf(ch);
  std::memset(&t, 0, sizeof t);
}

void ChooseUniqueName(ChannelRecord& ch, const char* dir, char* name) {
  Table& t = TableOf(ch);
  const std::uint32_t base = Hash(name, TextLength(name));
  const Entry* e = Find(t, base);
  std::int32_t index = e != nullptr ? e->count : 0;
  char candidate[kNameLimit + 1];
  bool shortened = false;
  for (;; ++index) {
    if (index == 0) {
      CopyText(candidate, name, kNameLimit);
      shortened = false;
    } else {
      shortened = Numbered(name, index + 1, candidate);
    }
    if (!Taken(t, candidate, dir) || index > 1000000) break;
  }
  t.pendingBase = base;
  t.pendingIndex = index;
  t.pendingLiteral = shortened ? Hash(candidate, TextLength(candidate)) : 0;
  CopyText(name, candidate, kNameLimit);
}

void NoteSavedName(ChannelRecord& ch) {
  Table& t = TableOf(ch);
  if (t.pendingBase == 0) return;
  Count(t, t.pendingBase, t.pendingIndex + 1);
  if (t.pendingLiteral != 0) Count(t, t.pendingLiteral, 1);
  t.pendingBase = 0;
}

}  // namespace zov
