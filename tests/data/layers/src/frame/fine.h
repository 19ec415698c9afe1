// Includes of the own folder, of lower ones and the public header are all fine.
#pragma once
#include "codec/text.h"
#include "frame/log.h"
#include "net/vsocket.h"
#include "platform/platform.h"
#include "zovml.h"
