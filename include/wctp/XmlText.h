// Plain text from the texts of received documents. The control hands them to its events as they
// stand between the tags and quotes, references and all ("Fish &amp; chips"); a host that shows
// them to people decodes them first.
#pragma once

#include <string_view>

#include "wctp/Export.h"
#include "wctp/Types.h"

namespace wctp {

/// text with XML's references replaced by the characters they stand for: the five named ones
/// (&amp; &lt; &gt; &apos; &quot;) and character references in decimal (&#233;) or hexadecimal
/// (&#xE9;), written in UTF-8; the content of a CDATA section is taken as it stands. A reference
/// that is not one of these (an unknown name, no ";" within 32 characters, code 0, a surrogate,
/// beyond U+10FFFF) stays as written. Never fails; linear in the length of text.
WCTP_API Text DecodeXmlText(std::string_view text);

/// True when DecodeXmlText(text) may differ from text (it holds an "&" or a CDATA section).
WCTP_API bool HoldsXmlMarkup(std::string_view text);

}  // namespace wctp
