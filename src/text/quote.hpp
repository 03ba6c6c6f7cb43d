// Quoted text for error messages, so that whatever a user typed or a peer sent shows unambiguously
// on one line of a log.
#pragma once

#include <string>
#include <string_view>

namespace tapcat::text {

// Double-quoted text: '"' and '\\' are escaped with a backslash, so are the C control escapes
// (\a \b \f \n \r \t \v); other control characters and invalid bytes become \xNN, and code points
// that do not print (format characters such as U+00AD and U+200B, separators such as U+2028,
// private use, unassigned) become \uNNNN or \UNNNNNNNN. Everything else is shown as it is.
std::string quote(std::string_view s);

// Between backquotes when s holds neither a backquote nor a control byte, otherwise quote(s).
std::string quoteRaw(std::string_view s);

}  // namespace tapcat::text
