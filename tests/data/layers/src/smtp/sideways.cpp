// SMTP that takes a POP3 helper, and the header every part may include.
#include "exports/api.h"
#include "pop3/seams.h"
