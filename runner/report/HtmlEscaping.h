// Text from file names, headers and messages made safe for a page: markup characters become
// entities, and bytes that are not valid UTF-8 (a file name may hold any) or are control
// characters become U+FFFD, so no such text can open an element, leave an attribute or break the
// page's encoding.
#pragma once

#include <string>

namespace runner {

// For element content and for attribute values in double or single quotes.
std::string htmlEscaped(const std::string &text);

}  // namespace runner
