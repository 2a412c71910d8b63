// The two string conversions the session and the service share. Platform
// strings are UTF-8 byte strings that are known to be valid.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF). NUL bytes are allowed.
bool IsValidUTF8(std::string_view bytes);

// UTF-8 bytes to a platform string; nothing when they are not valid UTF-8.
std::optional<std::string> ToNSString(std::string_view bytes);

// A platform string to UTF-8 bytes: the bytes before its first NUL
// character, or empty when the text is not valid UTF-8.
std::string ToUTF8(std::string_view text);

// Removes white space and line breaks at both ends: the Unicode space
// separators, U+2028, U+2029, tab, U+000A to U+000D and U+0085. Text that
// is not valid UTF-8 is returned unchanged.
std::string TrimWhitespaceAndNewlines(std::string_view text);
