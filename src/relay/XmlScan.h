// A bounded scan of a posted XML document into its elements, for the relay's readers: element
// names, attributes (in any order, either quote, blanks around "=") and the character data
// directly inside each element, references decoded. It reads in one pass and refuses what it
// cannot read rather than guess.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wctp::relay {

struct XmlElement {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::string text;  ///< the character data directly inside, CDATA sections included
  std::size_t parent = NoParent;
  static constexpr std::size_t NoParent = static_cast<std::size_t>(-1);

  /// The value of the attribute called name; null when there is none.
  const std::string* attribute(std::string_view name) const;
  /// The value, or fallback when the attribute is missing.
  std::string attributeOr(std::string_view name, std::string_view fallback = {}) const;
};

/// The elements of one document, in document order; the first is the root.
class XmlDocument {
 public:
  struct Limits {
    std::size_t maxElements = 4096;
    std::size_t maxDepth = 32;
    std::size_t maxAttributes = 64;  ///< per element
  };

  /// The document's elements; nullopt for text that is not one element (with its declaration,
  /// comments and document type around it), a tag that does not close, an end tag that does not
  /// match, a reference that cannot be decoded, or more than the limits allow.
  static std::optional<XmlDocument> scan(std::string_view text, Limits limits);
  static std::optional<XmlDocument> scan(std::string_view text) { return scan(text, Limits{}); }

  const XmlElement& root() const { return elements_.front(); }
  /// The first child of parent called name (any name when empty); null when there is none.
  const XmlElement* child(const XmlElement& parent, std::string_view name = {}) const;
  /// Every child of parent called name, in order.
  std::vector<const XmlElement*> children(const XmlElement& parent, std::string_view name) const;

 private:
  std::size_t indexOf(const XmlElement& element) const {
    return static_cast<std::size_t>(&element - elements_.data());
  }

  std::vector<XmlElement> elements_;
};

}  // namespace wctp::relay
