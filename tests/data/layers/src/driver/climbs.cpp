// A path that climbs out of its folder hides where it points.
#include "../smtp/seams.h"
