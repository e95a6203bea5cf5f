// Quoting of user-given values inside messages: the value between double
// quotes with backslash escapes, as in: node "node-3fa9\n" not found; and
// the escaping of stored texts shown on a terminal.
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace brenlow {

// Returns s in double quotes. A double quote or backslash gets a backslash;
// \a \b \f \n \r \t \v stand for those controls; other control and
// unprintable characters become \xHH (below U+0080 and for bytes that are
// not valid UTF-8), \uHHHH or \UHHHHHHHH, in lower-case hex. Printable
// characters outside ASCII are kept as they are.
std::string Quote(std::string_view s);

// Returns s fit for a terminal: each character that could move the cursor,
// erase or begin an escape sequence is written as Quote writes it, and all
// else is kept byte for byte. Escaped are C0 but TAB (\n, \r, \x1b, ...),
// DEL (\x7f), C1 encoded in UTF-8 (\u0080 to \u009f), and the bytes 0x80 to
// 0x9F where they are not part of valid UTF-8 (\xHH), because a terminal
// reading Latin-1 takes them for C1. Kept: every other character, and other
// invalid bytes, which show as a replacement glyph at most. Quotes and
// backslashes stay unescaped, so the result is for display only.
std::string EscapeControls(std::string_view s);

}  // namespace brenlow
