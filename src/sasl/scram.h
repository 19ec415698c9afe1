// src/sasl/scram.h -- the SCRAM-SHA-256 step (internal to src/sasl).
#pragma once

#include "sasl/sasl.h"
#include "sasl/writer.h"

namespace zov::sasl {
int ScramStep(SaslRecord& x, const Credentials& c, const char* challenge, int length,
              MessageWriter& w, bool* secret);
}  // namespace zov::sasl
