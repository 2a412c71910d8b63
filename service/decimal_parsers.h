// Canonical decimal strings: the wire form of MIDI source ids and of file
// identities, whose values do not travel exactly as JSON numbers.
#pragma once

#include <cstdint>
#include <string_view>

// A non-zero signed 32-bit integer in plain decimal: no "+", no leading
// zeros, no "-0", nothing around it.
bool ParseCanonicalMidiSourceId(std::string_view text);

// An unsigned 64-bit integer in plain decimal: digits only, no leading
// zeros except "0" itself. Stores the value on success.
bool ParseCanonicalUnsignedDecimal(std::string_view text, std::uint64_t& value);
