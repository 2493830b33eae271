/*
 * Turns XML text into a flat list of elements in document order, each naming its parent by index,
 * and answers lookups on that list. A scan alternates between the text up to the next "<" and the
 * markup that starts there; each step moves the position on, or returns false, which makes the
 * whole scan give nullopt. A stack of open elements decides where text goes and which parent a new
 * element gets. The lookups depend on the order: an element's descendants follow it directly, so a
 * search can stop at the first element outside it.
 */
#include "relay/XmlScan.h"

#include "modWCTP/TextDecoding.h"

namespace wctp::relay {

namespace {

// XML's four blanks. std::isspace would also take form feeds and depends on the locale.
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Anything else counts as part of a name. The "/" ends the name in "<a/>", and the "=" ends an
// attribute's name with no blank before it.
bool endsName(char c) {
  return isBlank(c) || c == '/' || c == '>' || c == '=';
}

/// text with its references decoded; nullopt when one cannot be.
std::optional<std::string> decoded(std::string_view text) {
  std::string value(text);
  if (value.find('&') == std::string::npos) return value;
  try {
    // Decodes in place and throws on a reference it cannot decode; the catch turns that into a
    // refusal of the document.
    DecodeXmlEntities(value);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return value;
}

/// Reads one document; each step advances at over the text it takes.
class Scanner {
 public:
  Scanner(std::string_view text, const XmlDocument::Limits& limits)
      : text_(text), limits_(limits) {}

  bool run(std::vector<XmlElement>& elements) {
    elements_ = &elements;
    while (at_ < text_.size()) {
      const auto next = text_.find('<', at_);
      // Without a further "<", next is npos and min makes the rest of the text the last piece.
      if (!takeText(text_.substr(at_, std::min(next, text_.size()) - at_))) return false;
      if (next == std::string_view::npos) break;
      at_ = next;
      if (!takeMarkup()) return false;
    }
    // Text that ends inside an open element, such as "<a><b></b>", got through every step but
    // fails here.
    return rootClosed_;
  }

 private:
  // The order matters: comments and CDATA sections also start with "<!", so they must be tested
  // before the declaration.
  bool takeMarkup() {
    const auto rest = text_.substr(at_);
    if (rest.starts_with("<?")) return skipPast("?>");
    if (rest.starts_with("<!--")) return skipPast("-->");
    if (rest.starts_with("<![CDATA[")) return takeCdata();
    if (rest.starts_with("<!")) return skipDeclaration();
    if (rest.starts_with("</")) return takeEndTag();
    return takeStartTag();
  }

  // The search starts after two characters, so the "?" of "<?" cannot double as the start of "?>".
  bool skipPast(std::string_view end) {
    const auto found = text_.find(end, at_ + 2);
    if (found == std::string_view::npos) return false;
    at_ = found + end.size();
    return true;
  }

  /// <!DOCTYPE ...>, with an internal subset in brackets; only before the root.
  bool skipDeclaration() {
    if (!open_.empty() || !elements_->empty()) return false;
    // A ">" ends the declaration only outside quotes and brackets. In <!DOCTYPE a [<!ENTITY b
    // "]">]> the quoted "]" does not close the subset, and the entity's ">" is passed over.
    // Nothing declared is kept.
    bool inSubset = false;
    char quote = 0;
    for (auto n = at_ + 2; n < text_.size(); ++n) {
      const char c = text_[n];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        inSubset = true;
      } else if (c == ']') {
        inSubset = false;
      } else if (c == '>' && !inSubset) {
        at_ = n + 1;
        return true;
      }
    }
    return false;
  }

  bool takeCdata() {
    // 9 is the length of "<![CDATA[". The content is appended undecoded, so "&amp;" in it stays
    // five characters.
    const auto start = at_ + 9;
    const auto end = text_.find("]]>", start);
    if (end == std::string_view::npos || open_.empty()) return false;
    (*elements_)[open_.back()].text.append(text_.substr(start, end - start));
    at_ = end + 3;
    return true;
  }

  bool takeText(std::string_view text) {
    if (text.empty()) return true;
    if (open_.empty()) {
      // Only blanks may stand outside the root.
      for (const char c : text)
        if (!isBlank(c)) return false;
      return true;
    }
    // Text is appended, so pieces around a child join: in "<a>x<b/>y</a>" the text of a is "xy".
    const auto value = decoded(text);
    if (!value) return false;
    (*elements_)[open_.back()].text += *value;
    return true;
  }

  // May return an empty name, which the callers for start tags and attributes refuse. The view
  // leads into text_, so it stays valid as at_ moves on.
  std::string_view takeName() {
    const auto start = at_;
    while (at_ < text_.size() && !endsName(text_[at_])) ++at_;
    return text_.substr(start, at_ - start);
  }

  void skipBlanks() {
    while (at_ < text_.size() && isBlank(text_[at_])) ++at_;
  }

  bool takeStartTag() {
    // A closed root rules out a second one. The depth test counts open ancestors, so with a limit
    // of 32 an element inside 32 others is refused, even a self-closing one.
    if (rootClosed_ || elements_->size() >= limits_.maxElements || open_.size() >= limits_.maxDepth)
      return false;
    ++at_;
    XmlElement element;
    element.name = takeName();
    if (element.name.empty()) return false;
    element.parent = open_.empty() ? XmlElement::NoParent : open_.back();
    for (;;) {
      skipBlanks();
      if (at_ >= text_.size()) return false;
      if (text_[at_] == '>') {
        ++at_;
        // The size before push_back is the index the element is about to get, so this line must
        // come first.
        open_.push_back(elements_->size());
        elements_->push_back(std::move(element));
        return true;
      }
      if (text_.substr(at_).starts_with("/>")) {
        at_ += 2;
        // A self-closing element never goes on the stack; if the stack is empty, it is the root
        // itself and the document is complete.
        elements_->push_back(std::move(element));
        if (open_.empty()) rootClosed_ = true;
        return true;
      }
      if (!takeAttribute(element)) return false;
    }
  }

  bool takeAttribute(XmlElement& element) {
    if (element.attributes.size() >= limits_.maxAttributes) return false;
    const auto name = takeName();
    if (name.empty()) return false;
    skipBlanks();
    if (at_ >= text_.size() || text_[at_] != '=') return false;
    ++at_;
    skipBlanks();
    if (at_ >= text_.size() || (text_[at_] != '"' && text_[at_] != '\'')) return false;
    const char quote = text_[at_];
    const auto end = text_.find(quote, at_ + 1);
    if (end == std::string_view::npos) return false;
    const auto raw = text_.substr(at_ + 1, end - at_ - 1);
    // Tested before decoding, so a literal "<" is refused while "&lt;" is accepted.
    if (raw.find('<') != std::string_view::npos) return false;
    auto value = decoded(raw);
    if (!value) return false;
    at_ = end + 1;
    // The same attribute twice makes the element ambiguous.
    if (element.attribute(name)) return false;
    element.attributes.emplace_back(std::string(name), std::move(*value));
    return true;
  }

  // The name must match the innermost open element, so "<a><b></a>" is refused. The test for an
  // empty stack comes before back(), which needs an element.
  bool takeEndTag() {
    at_ += 2;
    const auto name = takeName();
    skipBlanks();
    if (at_ >= text_.size() || text_[at_] != '>' || open_.empty() ||
        (*elements_)[open_.back()].name != name)
      return false;
    ++at_;
    open_.pop_back();
    if (open_.empty()) rootClosed_ = true;
    return true;
  }

  std::string_view text_;
  // A reference, like the view above it: both must outlive the scanner.
  const XmlDocument::Limits& limits_;
  std::vector<XmlElement>* elements_ = nullptr;
  std::vector<std::size_t> open_;  ///< the elements whose end tag is still to come
  std::size_t at_ = 0;
  bool rootClosed_ = false;
};

}  // namespace

const std::string* XmlElement::attribute(std::string_view name) const {
  for (const auto& [key, value] : attributes)
    if (key == name) return &value;
  return nullptr;
}

std::string XmlElement::attributeOr(std::string_view name, std::string_view fallback) const {
  const auto* value = attribute(name);
  return value ? *value : std::string(fallback);
}

std::optional<XmlDocument> XmlDocument::scan(std::string_view text, Limits limits) {
  XmlDocument document;
  Scanner scanner(text, limits);
  // root() takes the first element without a check, so a document without elements must not get
  // out.
  if (!scanner.run(document.elements_) || document.elements_.empty()) return std::nullopt;
  return document;
}

const XmlElement* XmlDocument::child(const XmlElement& parent, std::string_view name) const {
  // The index comes from the address, so parent must be an element of this document, not a copy of
  // one.
  const auto index = indexOf(parent);
  // Children follow their parent; the first element that is not inside it ends the search.
  for (auto n = index + 1; n < elements_.size(); ++n) {
    const auto& candidate = elements_[n];
    if (candidate.parent == index && (name.empty() || candidate.name == name)) return &candidate;
    // With root 0, a 1 (parent 0), b 2 (parent 1) and c 3 (parent 0), a search under a passes b
    // and stops at c, as 0 < 1. Deeper descendants have a parent above index and are passed over.
    // NoParent is the largest value, so it needs its own test.
    if (candidate.parent < index || candidate.parent == XmlElement::NoParent) break;
  }
  return nullptr;
}

// The same walk as child, but an empty name is no wildcard here. The pointers lead into this
// document's elements and last no longer than they do.
std::vector<const XmlElement*> XmlDocument::children(const XmlElement& parent,
                                                     std::string_view name) const {
  std::vector<const XmlElement*> found;
  const auto index = indexOf(parent);
  for (auto n = index + 1; n < elements_.size(); ++n) {
    const auto& candidate = elements_[n];
    if (candidate.parent < index || candidate.parent == XmlElement::NoParent) break;
    if (candidate.parent == index && candidate.name == name) found.push_back(&candidate);
  }
  return found;
}

}  // namespace wctp::relay
