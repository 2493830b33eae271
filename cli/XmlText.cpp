#include "XmlText.h"

#include "wctp/Documents.h"

namespace wctp::cli {

Text escapeXml(const Text& text) {
  return EscapeXml(text, "&<>\"");
}

}  // namespace wctp::cli
