#include "PageLines.h"

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>

#include "wctp/Base64.h"
#include "wctp/platform/BoundedJson.h"

namespace wctp::cli {

namespace {

using nlohmann::json;

/// How long and deep a line may be: a page of 16 MiB, its Base64 included.
constexpr JsonLimits PageLineLimits{.maxDepth = 64, .maxBytes = 16 * 1024 * 1024};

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

/// The next line of in without its line end, false at the end of the input. Past the longest
/// line a page can be, the rest is skipped (the page reader refuses what is kept of it), so that
/// no line holds more memory than that.
bool readBoundedLine(std::istream& in, std::string& line) {
  constexpr std::size_t kept = PageLineLimits.maxBytes + 2;  // a CR, and one byte too many
  line.clear();
  auto* buffer = in.rdbuf();
  bool any = false;
  for (auto c = buffer->sbumpc(); c != std::char_traits<char>::eof(); c = buffer->sbumpc()) {
    any = true;
    if (c == '\n') return true;
    if (line.size() < kept) line.push_back(static_cast<char>(c));
  }
  in.setstate(std::ios::eofbit);
  return any;
}

}  // namespace

PageLine readPageLine(std::size_t number, const std::string& line, const MessageOptions& message) {
  PageLine read{number, std::nullopt, {}};
  try {
    read.page = pageOf(readBoundedJson(line, PageLineLimits), message);
  } catch (const std::exception& error) {
    read.problem = error.what();
  }
  return read;
}

bool nextPageLine(std::istream& in, std::size_t& number, PageLine& read,
                  const MessageOptions& message) {
  std::string line;
  while (readBoundedLine(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    read = readPageLine(number, line, message);
    return true;
  }
  return false;
}

}  // namespace wctp::cli
