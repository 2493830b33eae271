/*
 * Turns a Page into the JSON text kept in the content column and back. storedContent() builds the
 * object with contentOf() and controlsOf(), with the texts as they are or all in Base64, as Texts
 * says. pageOfStored() reads either form through text() and throws std::invalid_argument when the
 * shape is wrong. The device and message id are not in the JSON; the reader gets them as
 * arguments. Both directions have to agree on the keys and on what a missing key means.
 */
#include "outbox/StoredPage.h"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "Base64/Base64.h"

namespace wctp::outbox {

namespace {

using nlohmann::json;

// Texts are bytes. JSON holds UTF-8 only, so a page with any text that is not is stored with
// every text in Base64, under the text's name followed by "64".
struct Texts {
  bool base64 = false;

  // Does not check the text: nlohmann takes any bytes here, and it is dump() that throws for those
  // that are not UTF-8.
  void put(json& object, const std::string& name, const Text& value) const {
    if (!base64) {
      object[name] = value;
      return;
    }
    Text encoded;
    Base64Encode(ByteArray(value.begin(), value.end()), encoded);
    object[name + "64"] = encoded;
  }
};

// Leaves out empty fields, which controlsFrom() reads back as empty. With nothing set the object
// is empty, and contentOf() then omits it.
json controlsOf(const WctpMessageOptions& controls, const Texts& texts) {
  json out = json::object();
  const std::pair<const char*, const Text*> fields[] = {
      {"transactionID", &controls.transactionID},
      {"sendResponsesToID", &controls.sendResponsesToID},
      {"deliveryAfter", &controls.deliveryAfter},
      {"deliveryBefore", &controls.deliveryBefore},
      {"authorizationCode", &controls.authorizationCode}};
  for (const auto& [name, value] : fields)
    if (!value->empty()) texts.put(out, name, *value);
  // What the device sends back for each choice (choice pairs, 1.2 on), in the choices' order.
  if (!controls.replyChoices.empty()) {
    json replies = json::array();
    for (const auto& reply : controls.replyChoices) {
      // A throwaway object, so that put() makes the choice of encoding. Its single value goes into
      // the list and the name is dropped: "Yes" in Base64 gives reply64 with "WWVz", and "WWVz" is
      // added.
      json one = json::object();
      texts.put(one, "reply", reply);
      replies.push_back(one.begin().value());
    }
    out[texts.base64 ? "replyChoices64" : "replyChoices"] = replies;
  }
  return out;
}

// The name serves the error message alone.
std::string stringOf(const json& value, const std::string& name) {
  if (!value.is_string())
    throw std::invalid_argument("stored page: \"" + name + "\" is not a string");
  return value.get<std::string>();
}

std::string decoded(const std::string& base64) {
  if (base64.empty()) return {};  // an empty text (Base64Decode takes no empty input)
  ByteArray bytes;
  Base64Decode(base64, bytes);
  return std::string(bytes.begin(), bytes.end());
}

/// The text called name, or its Base64 form; empty when neither is there.
std::string text(const json& object, const std::string& name) {
  // The plain name is looked up first and wins if both are there.
  if (const auto found = object.find(name); found != object.end()) return stringOf(*found, name);
  if (const auto found = object.find(name + "64"); found != object.end())
    return decoded(stringOf(*found, name + "64"));
  return {};
}

// Writes no field for the kind of content: the presence of text, document or data tells the reader
// which it is.
json contentOf(const Page& page, const Texts& texts) {
  json out = json::object();
  out["flags"] = static_cast<std::uint32_t>(page.flags);
  if (page.transient) out["transient"] = true;
  if (const auto controls = controlsOf(page.controls, texts); !controls.empty())
    out["controls"] = controls;
  if (const auto* content = std::get_if<TextContent>(&page.content)) {
    // Written even when empty, unlike the controls, because without the key the reader could not
    // tell that this is a text page.
    texts.put(out, "text", content->text);
    if (!content->choices.empty()) {
      json choices = json::array();
      for (const auto& choice : content->choices) {
        json one = json::object();
        texts.put(one, "choice", choice);
        choices.push_back(one.begin().value());
      }
      out[texts.base64 ? "choices64" : "choices"] = choices;
    }
  } else if (const auto* ready = std::get_if<DocumentContent>(&page.content)) {
    texts.put(out, "document", ready->document);
  } else {
    // The last kind left. A further alternative in the variant would make std::get throw here
    // until it has a branch of its own.
    const auto& binary = std::get<BinaryContent>(page.content);
    Text data;
    // Bytes are in Base64 in both forms, so the key stays data, without the 64.
    Base64Encode(binary.bytes, data);
    out["data"] = data;
    // Only Standard is written; the reader takes a missing encoding as BinaryEncoding::Base64.
    if (binary.encoding == BinaryEncoding::Standard) out["encoding"] = "standard";
    if (binary.flexSuite) out["flexsuite"] = true;
  }
  return out;
}

WctpMessageOptions controlsFrom(const json& object) {
  WctpMessageOptions controls;
  const auto found = object.find("controls");
  if (found == object.end()) return controls;
  if (!found->is_object())
    throw std::invalid_argument("stored page: \"controls\" is not an object");
  controls.transactionID = text(*found, "transactionID");
  controls.sendResponsesToID = text(*found, "sendResponsesToID");
  controls.deliveryAfter = text(*found, "deliveryAfter");
  controls.deliveryBefore = text(*found, "deliveryBefore");
  controls.authorizationCode = text(*found, "authorizationCode");
  // The writer uses one of the two keys, so one pass finds nothing; the key found tells whether
  // the entries need decoding.
  for (const bool base64 : {false, true}) {
    const auto replies = found->find(base64 ? "replyChoices64" : "replyChoices");
    if (replies == found->end()) continue;
    if (!replies->is_array()) throw std::invalid_argument("stored page: the replies are no list");
    for (const auto& reply : *replies) {
      const auto one = stringOf(reply, "reply");
      controls.replyChoices.push_back(base64 ? decoded(one) : one);
    }
  }
  return controls;
}

}  // namespace

// SqliteStore::enqueue() compares this text with the stored one to recognise a repeated page. A
// change in keys or form would make a page stored earlier look like a different one and end in a
// conflict.
std::string storedContent(const Page& page) {
  // The keys come out in a fixed order (nlohmann sorts them): equal pages, equal texts.
  try {
    // The error comes from dump(), after the whole object is built, so the second try starts
    // afresh and no page mixes both forms. If just one choice is not UTF-8, a text "Yes" is stored
    // as text64 with "WWVz" too.
    return contentOf(page, Texts{false}).dump();
  } catch (const json::type_error&) {
    return contentOf(page, Texts{true}).dump();  // a text that is not UTF-8
  }
}

Page pageOfStored(std::string device, std::string messageId, std::string_view content) {
  // The false turns off parse exceptions: malformed input gives a discarded value, which is no
  // object and so fails the test below.
  const json object = json::parse(content, nullptr, false);
  if (!object.is_object()) throw std::invalid_argument("stored page: not a JSON object");
  Page page;
  page.device = std::move(device);
  page.messageId = std::move(messageId);
  const auto flags = object.find("flags");
  if (flags != object.end()) {
    // The type is tested before the value is read, so -1, 1.5 or a string is refused, as is
    // 4294967296, one above the limit. Missing flags leave the page's default.
    if (!flags->is_number_unsigned() || flags->get<std::uint64_t>() > 0xFFFFFFFFu)
      throw std::invalid_argument("stored page: \"flags\" is not a 32-bit number");
    page.flags = PageFlags(flags->get<std::uint32_t>());
  }
  const auto transient = object.find("transient");
  // A value that is not a boolean reads as false and is no error, unlike wrong flags.
  page.transient = transient != object.end() && transient->is_boolean() && transient->get<bool>();
  page.controls = controlsFrom(object);
  // The kinds are tried in the order text, document, data, and the first key found decides; others
  // are then ignored.
  if (object.contains("text") || object.contains("text64")) {
    TextContent textContent{text(object, "text"), {}};
    for (const bool base64 : {false, true}) {
      const auto choices = object.find(base64 ? "choices64" : "choices");
      if (choices == object.end()) continue;
      if (!choices->is_array()) throw std::invalid_argument("stored page: the choices are no list");
      for (const auto& choice : *choices) {
        const auto one = stringOf(choice, "choice");
        textContent.choices.push_back(base64 ? decoded(one) : one);
      }
    }
    page.content = std::move(textContent);
    return page;
  }
  if (object.contains("document") || object.contains("document64")) {
    page.content = DocumentContent{text(object, "document")};
    return page;
  }
  if (!object.contains("data"))
    throw std::invalid_argument("stored page: neither text, document nor data");
  BinaryContent binary;
  Base64Decode(text(object, "data"), binary.bytes);
  // Any value other than standard, or none, gives Base64, which matches what contentOf() leaves
  // out.
  binary.encoding =
      text(object, "encoding") == "standard" ? BinaryEncoding::Standard : BinaryEncoding::Base64;
  const auto flex = object.find("flexsuite");
  binary.flexSuite = flex != object.end() && flex->is_boolean() && flex->get<bool>();
  page.content = std::move(binary);
  return page;
}

}  // namespace wctp::outbox
