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

// True for the characters beyond C0, DEL and C1 that a terminal must not be
// given raw: the bidirectional embeddings, overrides and isolates (U+202A to
// U+202E, U+2066 to U+2069), which reorder the text shown after them, so
// that a row or a message reads other than it is; and the line and
// paragraph separators U+2028 and U+2029, which some terminals and most
// line splitters take for line ends.
bool IsLayoutControl(char32_t r);

// Returns s fit for a terminal: each character that could move the cursor,
// erase, begin an escape sequence or reorder what follows is written as
// Quote writes it, and all else is kept byte for byte. Escaped are C0 but
// TAB (\n, \r, \x1b, ...), DEL (\x7f), C1 encoded in UTF-8 (\u0080 to
// \u009f), the layout controls of IsLayoutControl (\u202e, \u2028, ...),
// and the bytes 0x80 to 0x9F where they are not part of valid UTF-8 (\xHH),
// because a terminal reading Latin-1 takes them for C1. Kept: every other
// character, and other invalid bytes, which show as a replacement glyph at
// most. Quotes and backslashes stay unescaped, so the result is for display
// only.
std::string EscapeControls(std::string_view s);

// Which characters EscapeInJson writes as escapes.
enum class JsonEscapes {
  // C1 (U+0080 to U+009F, NEL among them), U+2028 and U+2029: what line
  // splitters take for line ends and Latin-1 terminals for controls. For
  // JSON lines kept in files.
  kLineBreaks,
  // Those and the bidirectional controls: every character beyond ASCII
  // that EscapeControls escapes. For JSON printed on a terminal.
  kTerminal,
};

// Returns the JSON text `json` with each character of `which` that stands
// raw in it written as a \uHHHH escape (lower-case hex) instead: the same
// JSON value, whichever writer made the text, since JSON holds nothing but
// ASCII outside its strings. Everything else, bytes that are not valid
// UTF-8 included, is kept byte for byte.
std::string EscapeInJson(std::string_view json, JsonEscapes which);

}  // namespace brenlow
