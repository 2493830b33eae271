// Settings files: the JSON bag with its {"base64": ...} texts, the user's file over the system's,
// and the control's conversion of the values stored into numbers and switches.
//
// Input: the user's file; after a NUL byte (which no JSON text holds), the system-wide file.
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "Harness.h"
#include "Settings.h"
#include "modWCTP/TextSearch.h"
#include "wctp/Settings.h"
#include "wctp/platform/BoundedJson.h"
#include "wctp/platform/Files.h"
#include "wctp/platform/JsonPropertyBag.h"

namespace wctp::fuzz {
namespace {

using Json = nlohmann::json;

/// Two defaults: a member that is there reads the same with either.
const PropertyValue DefaultA = Text("a"), DefaultB = std::int32_t{7};
/// Members looked at in one input, so that an input of many costs no more than one of a few.
constexpr std::size_t MembersLooked = 32;

/// The bag in path, or nothing when the file is damaged: then the error names it so and the
/// file is as it was.
std::optional<JsonPropertyBag> openBag(const std::filesystem::path& path,
                                       std::string_view content) {
  try {
    return JsonPropertyBag::open(path);
  } catch (const Error& e) {
    check(e.number() == files::AccessError &&
              startsWith(e.description(), "the settings file \"" + path.string() + "\" is damaged"),
          "a settings file is refused without saying it is damaged: " + e.description());
    check(readFile(path) == content, "a damaged settings file was changed");
    return std::nullopt;
  }
}

/// The members of an opened file, as the bag's own reader found them.
Json membersOf(std::string_view content) {
  try {
    auto members = readBoundedJson(content);
    check(members.is_object(), "a bag opened on a file that holds no object");
    return members;
  } catch (const JsonRefused&) {
    fail("a bag opened on a file its reader refuses");
  }
}

bool isInt32(const Json& member) {
  if (member.is_number_unsigned()) return member.get<std::uint64_t>() <= INT32_MAX;
  if (!member.is_number_integer()) return false;
  const auto number = member.get<std::int64_t>();
  return number >= INT32_MIN && number <= INT32_MAX;
}

// Each member reads as its kind: a switch, a 32-bit number, a text, or the JSON text of others.
void checkReadsAsItsKind(const Json& member, const PropertyValue& value) {
  if (member.is_boolean()) {
    check(value == PropertyValue(member.get<bool>()), "a switch does not read as itself");
  } else if (isInt32(member)) {
    check(value == PropertyValue(static_cast<std::int32_t>(member.get<std::int64_t>())),
          "a number does not read as itself");
  } else if (member.is_string()) {
    check(value == PropertyValue(member.get<std::string>()), "a text does not read as itself");
  } else {
    check(std::holds_alternative<Text>(value), "a value of another kind does not read as text");
  }
}

// What each member reads as survives the bag's save, and writing it into a bag of its own.
void checkMembers(JsonPropertyBag& bag, const Json& members) {
  std::vector<std::pair<Text, PropertyValue>> read;
  for (const auto& [name, member] : members.items()) {
    if (read.size() == MembersLooked) break;
    const auto value = bag.ReadProperty(name, DefaultA);
    check(bag.ReadProperty(name, DefaultB) == value, "a member of the file reads as missing");
    checkReadsAsItsKind(member, value);
    read.emplace_back(name, value);
  }
  const Text missing = "\x02 no member has this name";
  check(members.contains(missing) || bag.ReadProperty(missing, DefaultB) == DefaultB,
        "a missing member does not read as its default");

  bag.save();
  auto saved = JsonPropertyBag::open(bag.path());
  const auto copyPath = scratchFiles() / "copy.json";
  auto copy = JsonPropertyBag::open(copyPath);
  for (const auto& [name, value] : read) {
    check(saved.ReadProperty(name, DefaultA) == value, "a value changed when its bag was saved");
    copy.WriteProperty(name, value, value == DefaultA ? DefaultB : DefaultA);
  }
  copy.save();
  auto copied = JsonPropertyBag::open(copyPath);
  for (const auto& [name, value] : read)
    check(copied.ReadProperty(name, value == DefaultA ? DefaultB : DefaultA) == value,
          "a value written does not read back");
}

// The stored values in the settings' types, as a typed assignment takes them: a switch is -1 or
// 0, a text is a number with blanks around it (rounded half to even) or true or false.
struct Conversion {
  std::int32_t value = 0;
  std::int32_t failure = 0;  ///< the error number when the value cannot be taken
};

bool isDecimal(std::string_view text) {
  std::size_t at = text.starts_with('-') ? 1 : 0;
  std::size_t digits = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at, ++digits;
  if (at < text.size() && text[at] == '.') {
    ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at, ++digits;
  }
  if (digits == 0) return false;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    const auto exponent = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == exponent) return false;
  }
  return at == text.size();
}

Conversion convertedText(const Text& text) {
  const auto lower = lowerCase(text);
  if (lower == "true") return {-1};
  if (lower == "false") return {0};
  const auto first = text.find_first_not_of(' ');
  const auto last = text.find_last_not_of(' ');
  const auto number = first == Text::npos ? Text() : text.substr(first, last - first + 1);
  const auto unsignedPart = lowerCase(std::string_view(number).substr(number.starts_with('-')));
  // What is not a number is a type mismatch; infinity and NaN are numbers no type holds.
  const bool special =
      unsignedPart == "inf" || unsignedPart == "infinity" ||
      (unsignedPart.starts_with("nan") &&
       (unsignedPart.size() == 3 || (unsignedPart[3] == '(' && unsignedPart.back() == ')')));
  if (special) return {0, errc::Overflow};
  if (!isDecimal(number)) return {0, errc::TypeMismatch};
  // A literal past what a double holds (1e400, 1e-400) is no number to the library's reader.
  double parsed = 0;
  if (std::from_chars(number.data(), number.data() + number.size(), parsed).ec ==
      std::errc::result_out_of_range)
    return {0, errc::TypeMismatch};
  const double rounded = std::nearbyint(std::strtod(number.c_str(), nullptr));
  if (!(rounded >= INT32_MIN && rounded <= INT32_MAX)) return {0, errc::Overflow};
  return {static_cast<std::int32_t>(rounded)};
}

Conversion converted(const PropertyValue& value, Setting::Kind kind) {
  Conversion result;
  if (const auto* flag = std::get_if<bool>(&value)) {
    result.value = *flag ? -1 : 0;
  } else if (const auto* number = std::get_if<std::int32_t>(&value)) {
    result.value = *number;
  } else {
    result = convertedText(std::get<Text>(value));
  }
  const bool narrow = kind == Setting::Kind::Int16 || kind == Setting::Kind::Bool;
  if (!result.failure && narrow && (result.value < INT16_MIN || result.value > INT16_MAX))
    result.failure = errc::Overflow;
  return result;
}

/// The protocol version setting takes a version's name or auto, as text.
bool namesAVersion(const PropertyValue& stored) {
  const auto* text = std::get_if<Text>(&stored);
  if (!text) return false;
  for (const char* version : {"1.0", "1.1", "1.2", "1.3", "auto"})
    if (*text == version) return true;
  return false;
}

/// What the control holds of a number or switch setting after a load.
std::optional<std::int32_t> loaded(const WctpControl& control, const Setting& setting) {
  const std::string_view name = setting.name;
  if (name == settings::MinPollInterval.name) return control.MinPollInterval();
  if (name == settings::MaxServers.name) return control.MaxServers();
  if (name == settings::DebugFlag.name) return control.DebugFlag();
  if (name == settings::SubmitTimeout.name) return control.SubmitTimeout();
  if (name == settings::TlsVerify.name) return control.TlsVerify();
  return std::nullopt;  // the port goes to the socket array, texts are taken as they are
}

// The control loads the layered settings, or fails where the first value it cannot take is: a
// number or switch it cannot convert, or a protocol version it does not know.
void checkLoad(PropertyBag& layered) {
  FuzzPlatform platform;
  testing::RecordingEvents events;
  WctpControl control(platform.components(), events);
  std::int32_t failure = 0;
  try {
    control.Load(layered);
  } catch (const Error& e) {
    failure = e.number();
  }
  for (const auto& setting : settings::all()) {
    const auto stored = layered.ReadProperty(setting.name, setting.defaultValue);
    if (setting.kind == Setting::Kind::Text) {
      if (std::string_view(setting.name) == settings::WctpVersion.name && !namesAVersion(stored)) {
        check(failure == errc::InvalidCall, "a load failed otherwise than the bad version says");
        return;
      }
      continue;
    }
    const auto expected = converted(stored, setting.kind);
    if (expected.failure) {
      check(failure == expected.failure, "a load failed otherwise than the first bad value says");
      return;
    }
    if (const auto held = loaded(control, setting))
      check(*held == expected.value, "a loaded setting differs from its stored value");
  }
  check(failure == 0, "a load of values it can take failed");
}

// The user's file wins where it has the setting, the system's is read where it has not.
void checkLayers(const std::filesystem::path& user, const std::filesystem::path& system,
                 const Json& userMembers, std::optional<JsonPropertyBag>& systemBag) {
  std::optional<cli::LayeredSettings> layered;
  try {
    layered.emplace(user, system);
  } catch (const cli::SettingsError& e) {
    // Files that open may still hold a value of the wrong type or range: refused, naming the file.
    const std::string_view why = e.what();
    const bool namesAFile = why.find(user.string()) != std::string_view::npos ||
                            why.find(system.string()) != std::string_view::npos;
    check(!systemBag || (why.starts_with("settings file ") && namesAFile),
          "the layered settings refused files that open without naming a value of one");
    return;
  }
  check(systemBag.has_value(), "the layered settings opened a damaged system file");
  auto userBag = JsonPropertyBag::open(user);
  for (const auto& setting : settings::all()) {
    const auto expected = userMembers.contains(setting.name)
                              ? userBag.ReadProperty(setting.name, setting.defaultValue)
                              : systemBag->ReadProperty(setting.name, setting.defaultValue);
    check(layered->ReadProperty(setting.name, setting.defaultValue) == expected,
          "a layered setting is not the user's, else the system's, else its default");
  }
  checkLoad(*layered);
}

}  // namespace
}  // namespace wctp::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wctp;
  using namespace wctp::fuzz;
  const auto input = asView(data, size);
  const auto split = input.find('\0');
  const auto userContent = input.substr(0, split);
  clearScratchFiles();
  const auto user = scratchFiles() / "settings.json";
  const auto system = scratchFiles() / "system.json";
  writeFile(user, userContent);
  std::optional<JsonPropertyBag> systemBag;
  if (split != std::string_view::npos) {
    writeFile(system, input.substr(split + 1));
    systemBag = openBag(system, input.substr(split + 1));
  } else {
    systemBag = JsonPropertyBag::open(system);  // no file: an empty bag
  }

  auto userBag = openBag(user, userContent);
  if (!userBag) return 0;
  const auto userMembers = membersOf(userContent);
  checkLayers(user, system, userMembers, systemBag);
  checkMembers(*userBag, userMembers);
  return 0;
}
