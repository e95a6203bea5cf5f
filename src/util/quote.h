// Quoting of user-given values inside messages: the value between double
// quotes with backslash escapes, as in: node "node-3fa9\n" not found.
// Pure function; thread-safe.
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

}  // namespace brenlow
