// src/sasl/writer.h -- a bounded writer for the mechanisms' messages (internal to src/sasl).
#pragma once
#include <cstring>

namespace zov::sasl {

class MessageWriter {
 public:
  MessageWriter(char* out, int room) : out_(out), room_(room) {}

  void Bytes(const void* data, int n) {
    if (n <= 0) return;
    if (!ok_ || n > room_ - used_) {
      ok_ = false;
      return;
    }
    std::memcpy(out_ + used_, data, static_cast<std::size_t>(n));
    used_ += n;
  }
  void Text(const char* text) { Bytes(text, text != nullptr ? static_cast<int>(std::strlen(text)) : 0); }
  void Text(const char* text, int limit) {
    int n = 0;
    while (text != nullptr && n < limit && text[n] != '\0') ++n;
    Bytes(text, n);
  }
  void Byte(char c) { Bytes(&c, 1); }
  // A user name as a SASL name (RFC 5801, 5802): "," becomes "=2C" and "=" becomes "=3D", so
  // the name cannot end its field early.
  void SaslName(const char* name, int limit) {
    for (int i = 0; name != nullptr && i < limit && name[i] != '\0'; ++i) {
      if (name[i] == ',') Text("=2C");
      else if (name[i] == '=') Text("=3D");
      else Byte(name[i]);
    }
  }
  void Number(unsigned value) {
    char digits[12];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (n > 0) Byte(digits[--n]);
  }

  bool ok() const { return ok_; }
  int used() const { return used_; }

 private:
  char* out_;
  int room_;
  int used_ = 0;
  bool ok_ = true;
};

}  // namespace zov::sasl
