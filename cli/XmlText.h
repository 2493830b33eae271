// Values typed on the command line are plain text; the documents are XML.
#pragma once

#include <string>

#include "wctp/Types.h"

namespace wctp::cli {

/// text with &, <, > and " written as XML references, so that it reads back as typed.
Text escapeXml(const Text& text);

/// What the program puts into a document for a value typed as text: escaped unless raw.
class XmlValues {
 public:
  explicit XmlValues(bool raw) : raw_(raw) {}
  Text operator()(const Text& text) const { return raw_ ? text : escapeXml(text); }

 private:
  bool raw_;
};

}  // namespace wctp::cli
