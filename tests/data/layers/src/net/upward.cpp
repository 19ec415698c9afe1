// A socket-layer file that reaches up into the channel records.
#include "net/vsocket.h"
#include "frame/channel.h"
