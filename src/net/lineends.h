// src/net/lineends.h -- received lines end with CR LF: a line that a server or a mail file
// ends with a bare LF (every file saved on Linux) is read as if it ended with CR LF, so the
// blank line after the header, the "." line and every line test see the same text either way.
#pragma once

namespace zov {

// For each piece a line read delivers (length bytes, a NUL after them, size bytes of room): a
// bare LF at its end becomes CR LF when the room allows. *afterCr carries whether the piece
// before ended with a CR (a line cut by the room of the read), whose LF is then no bare LF.
// Answers the new length.
int EndLineWithCrLf(char* buffer, int length, int size, bool* afterCr);

}  // namespace zov
