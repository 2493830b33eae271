#include "Settings.h"

#include <sys/prctl.h>

#include <algorithm>
#include <cstdlib>
#include <istream>
#include <nlohmann/json.hpp>

#include "EventPrinter.h"
#include "modWCTP/TextSearch.h"
#include "platform/Files.h"
#include "platform/SodiumSecretProtector.h"
#include "wctp/WctpControl.h"

namespace wctp::cli {

namespace {

std::string describe(const PropertyValue& value) {
  if (const auto* b = std::get_if<bool>(&value)) return *b ? "true" : "false";
  if (const auto* i = std::get_if<std::int32_t>(&value)) return std::to_string(*i);
  return std::get<Text>(value);
}

std::string_view withoutLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

std::filesystem::path settingsPath(const std::string& given) {
  if (!given.empty()) return given;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
    return std::filesystem::path(xdg) / "wctp" / "settings.json";
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::filesystem::path(home) / ".config" / "wctp" / "settings.json";
  return "wctp-settings.json";
}

std::filesystem::path keyFilePath(const std::string& givenKey, const std::string& givenSettings) {
  if (!givenKey.empty()) return givenKey;
  if (!givenSettings.empty())
    return std::filesystem::path(givenSettings).parent_path() / "secret.key";
  return SodiumSecretProtector::defaultKeyFile();
}

const SettingKey& settingKey(const std::string& name) {
  for (const auto& key : settingKeys())
    if (lowerCase(key.name) == lowerCase(name)) return key;
  std::string known;
  for (const auto& key : settingKeys()) known += std::string(known.empty() ? "" : ", ") + key.name;
  throw UsageError("unknown setting '" + name + "' (known: " + known + ")");
}

PropertyValue parseSetting(const SettingKey& key, const std::string& value) {
  using Kind = SettingKey::Kind;
  switch (key.kind) {
    case Kind::Text:
      return Text(value);
    case Kind::Bool: {
      const auto lower = lowerCase(value);
      if (lower == "true" || lower == "1" || lower == "-1" || lower == "yes") return true;
      if (lower == "false" || lower == "0" || lower == "no") return false;
      throw UsageError(std::string(key.name) + " takes true or false, not '" + value + "'");
    }
    case Kind::Int32:
    case Kind::Int16: {
      std::size_t used = 0;
      long long number = 0;
      try {
        number = std::stoll(value, &used);
      } catch (const std::exception&) {
        used = 0;
      }
      const long long low = key.kind == Kind::Int16 ? -32768 : INT32_MIN;
      const long long high = key.kind == Kind::Int16 ? 32767 : INT32_MAX;
      if (used != value.size() || value.empty() || number < low || number > high)
        throw UsageError(std::string(key.name) + " takes a whole number from " +
                         std::to_string(low) + " to " + std::to_string(high) + ", not '" + value +
                         "'");
      return static_cast<std::int32_t>(number);
    }
  }
  return Text(value);
}

OverlayBag::~OverlayBag() {
  for (auto& [name, value] : overrides_)
    if (auto* text = std::get_if<Text>(&value)) wipeText(*text);
}

PropertyValue OverlayBag::ReadProperty(const Text& name, const PropertyValue& defaultValue) {
  const auto it = overrides_.find(name);
  return it != overrides_.end() ? it->second : base_.ReadProperty(name, defaultValue);
}

void OverlayBag::WriteProperty(const Text& name, const PropertyValue& value,
                               const PropertyValue& defaultValue) {
  base_.WriteProperty(name, value, defaultValue);
}

void showSettings(PropertyBag& bag, bool json, std::ostream& out) {
  nlohmann::ordered_json all;
  for (const auto& key : settingKeys()) {
    const auto value = bag.ReadProperty(key.name, key.defaultValue);
    if (isSecret(key)) {
      const bool set = !std::get_if<Text>(&value) || !std::get<Text>(value).empty();
      if (json) {
        all[key.name] = set ? "(set)" : "";
      } else {
        out << key.name << '=' << (set ? "(set)" : "") << '\n';
      }
      continue;
    }
    if (json) {
      std::visit(
          [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, Text>) {
              all[key.name] = jsonText(v);
            } else {
              all[key.name] = v;
            }
          },
          value);
    } else {
      out << key.name << '=' << describe(value) << '\n';
    }
  }
  if (json) out << all.dump() << '\n';
}

void printSetting(PropertyBag& bag, const std::string& name, std::ostream& out) {
  const auto& key = settingKey(name);
  if (isSecret(key)) throw UsageError(std::string(key.name) + " is never shown");
  out << describe(bag.ReadProperty(key.name, key.defaultValue)) << '\n';
}

void storeSetting(PropertyBag& bag, const std::string& name, const SecretText& value,
                  const SecretProtector& secrets) {
  const auto& key = settingKey(name);
  if (isSecret(key)) {
    bag.WriteProperty(key.name, value.empty() ? Text() : secrets.Protect(value.reveal()),
                      key.defaultValue);
    return;
  }
  bag.WriteProperty(key.name, parseSetting(key, value.reveal()), key.defaultValue);
}

SecretText readSecretFile(const std::filesystem::path& path) {
  guardSecretsInMemory();
  std::optional<std::string> content;
  try {
    content = files::readIfExists(path, "secret file");
  } catch (const Error& e) {
    throw UsageError(e.what());
  }
  if (!content)
    throw UsageError("cannot read the secret file " + path.string() + ": it does not exist");
  SecretText whole(std::move(*content));
  const auto& text = whole.reveal();
  return SecretText(withoutLineEnd(std::string_view(text).substr(0, text.find('\n'))));
}

SecretText readSecretLine(std::istream& in) {
  guardSecretsInMemory();
  std::string line;
  line.reserve(1024);  // a password fits, so no shorter copy is left behind in freed memory
  std::getline(in, line);
  const SecretText whole(std::move(line));
  return SecretText(withoutLineEnd(whole.reveal()));
}

void guardSecretsInMemory() {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace wctp::cli
