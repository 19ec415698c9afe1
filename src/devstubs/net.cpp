// Stand-ins used by the socket layer until the real definitions exist; real ones win.
#include "pop3/seams.h"

namespace zov {
__attribute__((weak)) int WriteRawLine(ChannelRecord&, const char*, int) { return 0; }
}  // namespace zov
