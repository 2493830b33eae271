// Trimming and XML reference decoding of texts taken out of received documents.
#pragma once

#include <string_view>

#include "wctp/Types.h"

namespace wctp {

/// t without the CR, LF, TAB and space characters at either end.
Text TrimWhitespace(std::string_view t);
/// TrimWhitespace as a view into t, for readers that copy the text once, later or never.
std::string_view trimmedWhitespace(std::string_view t);

/// Replaces the named, decimal and hexadecimal references in t, in one pass. Fails with error 5
/// for an "&" without a later ";" or a character code outside 0 to 255, error 6 beyond 32 bits;
/// the replacements before the failure stay made.
void DecodeXmlEntities(Text& t);

}  // namespace wctp
