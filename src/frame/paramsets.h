// src/frame/paramsets.h -- the four library-wide attachment parameter sets: string i of every
// set gives the header lines of the i-th attached part of the next messages.
#pragma once
#include <cstdint>

namespace zov {

struct ParamSet {
  std::int32_t StringLength;  // bytes in use, not counting the last string's NUL
  std::int32_t SubStrCount;   // strings stored, 0 to 4
  std::int32_t Offsets[5];    // start of each string within Strings
  char Strings[516];          // 512 accepted plus the NULs the acceptance test does not count
};

extern ParamSet ContentTypeSet, EncodingSet, DispositionSet, ExtraLineSet;

// Number of complete rows stored (ParamSetCount).
int ParamSetCountValue();
// Empties all four sets and sets the count to 0 (also done by Attach).
void ResetParamSets();
// 1, or -101 (does not fit), -102 (already 4 strings). A null text is stored empty.
int AppendSubString(ParamSet& set, const char* text);
// String i, or nullptr when i is out of range, not stored, or empty.
const char* stGetPointer(const ParamSet& set, int i);
// The statistics dump text of one set (terminators among the first StringLength + 1
// characters shown as '$', then the offsets of the stored strings); answers its length.
int FormatParamSetDump(const ParamSet& set, char* out, int size);

}  // namespace zov
