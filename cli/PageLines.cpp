#include "PageLines.h"

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>

#include "wctp/Base64.h"

namespace wctp::cli {

namespace {

using nlohmann::json;

struct FlagName {
  std::string_view name;
  PageFlags flag;
};
constexpr FlagName FlagNames[] = {
    {"no-response", PageFlags::NoResponse},
    {"notify-queued", PageFlags::NotifyWhenQueued},
    {"notify-delivered", PageFlags::NotifyWhenDelivered},
    {"notify-read", PageFlags::NotifyWhenRead},
    {"preformatted", PageFlags::Preformatted},
    {"no-truncation", PageFlags::NoTruncation},
};

std::string textField(const json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || found->is_null()) return {};
  if (!found->is_string())
    throw std::invalid_argument(std::string("\"") + name + "\" is not a string");
  return found->get<std::string>();
}

bool boolField(const json& object, std::string_view name) {
  const auto found = object.find(name);
  if (found == object.end() || found->is_null()) return false;
  if (!found->is_boolean())
    throw std::invalid_argument("\"" + std::string(name) + "\" is not true or false");
  return found->get<bool>();
}

PageFlags flagsOf(const json& object) {
  PageFlags flags = PageFlags::None;
  for (const auto& [name, flag] : FlagNames)
    if (boolField(object, name)) flags |= flag;
  const auto priority = textField(object, "priority");
  if (priority == "high") {
    flags |= PageFlags::PriorityHigh;
  } else if (priority == "low") {
    flags |= PageFlags::PriorityLow;
  } else if (!priority.empty() && priority != "normal") {
    throw std::invalid_argument("\"priority\" is low, normal or high, not \"" + priority + "\"");
  }
  return flags;
}

/// The command's message options with the line's own in their place, as the page's form takes
/// them.
WctpMessageOptions controlsOf(const json& object, MessageOptions message, bool transient) {
  const std::pair<const char*, std::string*> fields[] = {{"transaction-id", &message.transactionId},
                                                         {"responses-to", &message.responsesTo},
                                                         {"deliver-after", &message.deliverAfter},
                                                         {"deliver-before", &message.deliverBefore},
                                                         {"auth-code", &message.authCode}};
  for (const auto& [name, value] : fields)
    if (object.contains(name)) *value = textField(object, name);
  return message.value(transient ? ExtrasKind::Client : ExtrasKind::Request);
}

/// {"device":..., "text":...} or {"device":..., "data": Base64}, with the flag names, "choices",
/// "msgid", "transient", for data "encoding" ("base64" or "standard") and "flexsuite", and the
/// message options by their option names ("transaction-id", "auth-code", ...).
Page pageOf(const json& object, const MessageOptions& message) {
  if (!object.is_object()) throw std::invalid_argument("not a JSON object");
  Page page;
  page.device = textField(object, "device");
  page.messageId = textField(object, "msgid");
  page.transient = boolField(object, "transient");
  page.flags = flagsOf(object);
  page.controls = controlsOf(object, message, page.transient);
  const bool hasText = object.contains("text");
  const bool hasData = object.contains("data");
  if (hasText == hasData) throw std::invalid_argument("a page has either \"text\" or \"data\"");
  if (hasText) {
    TextContent text{textField(object, "text"), {}};
    if (const auto choices = object.find("choices"); choices != object.end()) {
      if (!choices->is_array()) throw std::invalid_argument("\"choices\" is not a list");
      for (const auto& choice : *choices) {
        if (!choice.is_string()) throw std::invalid_argument("a choice is not a string");
        text.choices.push_back(choice.get<std::string>());
      }
    }
    page.content = std::move(text);
    return page;
  }
  BinaryContent binary;
  try {
    Base64Decode(textField(object, "data"), binary.bytes);
  } catch (const Error&) {
    throw std::invalid_argument(
        "\"data\" is not Base64 (A-Z, a-z, 0-9, + and / in groups of four, "
        "= to fill the last)");
  }
  const auto encoding = textField(object, "encoding");
  if (encoding == "standard") {
    binary.encoding = BinaryEncoding::Standard;
  } else if (!encoding.empty() && encoding != "base64") {
    throw std::invalid_argument("\"encoding\" is base64 or standard, not \"" + encoding + "\"");
  }
  binary.flexSuite = boolField(object, "flexsuite");
  page.content = std::move(binary);
  return page;
}

}  // namespace

PageLine readPageLine(std::size_t number, const std::string& line, const MessageOptions& message) {
  PageLine read{number, std::nullopt, {}};
  try {
    read.page = pageOf(json::parse(line), message);
  } catch (const std::exception& error) {
    read.problem = error.what();
  }
  return read;
}

bool nextPageLine(std::istream& in, std::size_t& number, PageLine& read,
                  const MessageOptions& message) {
  std::string line;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    read = readPageLine(number, line, message);
    return true;
  }
  return false;
}

}  // namespace wctp::cli
