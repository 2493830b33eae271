// Plain text from the texts of received documents. The control hands them to its events as they
// stand between the tags and quotes, references and all ("Fish &amp; chips"); a host that shows
// them to people decodes them first.
#pragma once

#include <cstddef>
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

/// A reference or CDATA section at the start of a text, and what DecodeXmlText makes of it.
struct XmlMarkup {
  std::size_t length = 0;    ///< the characters it takes; 0 when the text starts with none
  std::string_view section;  ///< a CDATA section's content, where it lies in the text
  char character[4] = {};    ///< or the character a reference stands for, in UTF-8
  std::size_t characterSize = 0;
  /// A CDATA section opens here that nothing after it closes: none that opens later is closed
  /// either, so a reader that goes on need not look for one again.
  bool unclosedSection = false;

  /// What it stands for; a view into the text or into this markup.
  std::string_view decoded() const {
    return characterSize > 0 ? std::string_view(character, characterSize) : section;
  }
};

/// One step of DecodeXmlText, for a reader that searches the text itself: the markup that text
/// starts with (at its "&" or "<"). DecodeXmlText(text) is the text with each markup found from
/// left to right replaced by its decoded(); where length is 0 the "&" or "<" stands as written.
/// Linear in the length of text, once a reader skips the "<" after an unclosedSection.
WCTP_API XmlMarkup DecodeXmlMarkup(std::string_view text);

}  // namespace wctp
