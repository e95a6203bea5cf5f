// The registry's own YAML writer: it picks, for each text, the one form the
// registry file uses (plain, single-quoted, double-quoted or literal block)
// and writes it so that any YAML reader gives back the same text.
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace brenlow {

enum class TextStyle { kPlain, kSingleQuoted, kDoubleQuoted, kLiteral };

// The form a text is written in. `text` must be valid UTF-8.
TextStyle ChooseTextStyle(std::string_view text);

// True when `text`, read back as a plain scalar, would be something other
// than that text: null, a boolean (also the older yes/no/on/off words), an
// integer, a float, a base-60 number, a timestamp or the merge key "<<".
bool ResolvesToNonText(std::string_view text);

// Appends `text` as the value that follows "key: " and ends the line. A
// literal block puts each of its lines at column `block_indent`.
void AppendTextValue(std::string& out, std::string_view text, int block_indent);

}  // namespace brenlow
