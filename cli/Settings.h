// The program's settings: the property bag file, overrides for one run, and the config command.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "wctp/SecretText.h"
#include "wctp/Settings.h"
#include "wctp/platform/HttpTransfer.h"
#include "wctp/platform/PropertyBag.h"
#include "wctp/platform/SecretProtector.h"

namespace wctp {
class JsonPropertyBag;
}

namespace wctp::cli {

/// A command line that cannot be carried out as given (exit status 2).
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// A setting, the settings file or a file named on the command line is unusable (exit status 3).
struct SettingsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
/// --secret-key K; else secret.key beside a settings file given with --settings, so that the two
/// move together; else secret.key in a service's $STATE_DIRECTORY; else the default key file of
/// the user ($XDG_CONFIG_HOME/wctp/secret.key).
std::filesystem::path keyFilePath(const std::string& givenKey, const std::string& givenSettings);

/// --settings FILE, else $WCTP_SETTINGS, else $XDG_CONFIG_HOME/wctp/settings.json, else
/// ~/.config/wctp/settings.json.
std::filesystem::path settingsPath(const std::string& given);
/// The system-wide settings read under the user's: $WCTP_SYSTEM_SETTINGS, else settings.json in
/// a service's $CONFIGURATION_DIRECTORY, else /etc/wctp/settings.json.
std::filesystem::path systemSettingsPath();

/// One of the stored settings, with its type and default.
using SettingKey = Setting;
/// The whole numbers the control works with for a number setting.
std::pair<std::int64_t, std::int64_t> numberRange(const SettingKey& key);

/// The program's own settings, which the control does not read.
namespace programSettings {
/// The outbox file; empty: outbox.db in the state directory.
inline const Setting Outbox{"Outbox", Setting::Kind::Text, Text()};
/// How long a page waits for a gateway before it expires, in seconds.
inline const Setting OutboxTimeToLive{"OutboxTimeToLive", Setting::Kind::Int32, 86400};
/// The longest answer body a command takes in, in bytes; a longer one fails its request.
inline const Setting MaxAnswerBytes{"MaxAnswerBytes", Setting::Kind::Int32,
                                    static_cast<std::int32_t>(DefaultMaxAnswerBytes)};
}  // namespace programSettings

/// The stored settings in their order: the control's, then the program's own.
inline const std::vector<Setting>& settingKeys() {
  static const std::vector<Setting> every = [] {
    std::vector<Setting> keys(settings::all().begin(), settings::all().end());
    keys.push_back(programSettings::Outbox);
    keys.push_back(programSettings::OutboxTimeToLive);
    keys.push_back(programSettings::MaxAnswerBytes);
    return keys;
  }();
  return every;
}
/// True for a setting that names a file (CaFile, ServerTlsCert, ...).
bool isFileSetting(const SettingKey& key);
/// True for a setting that is stored protected, read from standard input and never shown.
inline bool isSecret(const SettingKey& key) {
  return key.secret;
}
/// The MaxAnswerBytes of bag; SettingsError when the stored value is out of its range.
std::size_t maxAnswerBytes(PropertyBag& bag);
/// The key called name (any letter case); UsageError when there is none.
const SettingKey& settingKey(const std::string& name);
/// value read as the key's type; UsageError when it is not one.
PropertyValue parseSetting(const SettingKey& key, const std::string& value);

/// What is wrong with text as a whole number from low to high ("'abc' is not a number ...", or
/// the range); empty when nothing is.
std::string numberProblem(const std::string& text, std::int64_t low, std::int64_t high);
/// text as a whole number from low to high; UsageError naming what and the problem otherwise.
std::int64_t parseNumber(const std::string& what, const std::string& text, std::int64_t low,
                         std::int64_t high);

/// True when proxy is an address a proxy can have: [SCHEME://][USER@]HOST[:PORT], with HOST a
/// name, an IPv4 address or a bracketed IPv6 one.
bool isProxyAddress(std::string_view proxy);

/// The user's settings over the system-wide ones: a setting the user's file lacks is read from
/// the system file. Writes go to the user's file, which save() stores.
class LayeredSettings : public PropertyBag {
 public:
  /// Opens both files; a damaged one throws SettingsError naming it.
  LayeredSettings(const std::filesystem::path& user, const std::filesystem::path& system);
  ~LayeredSettings() override;

  PropertyValue ReadProperty(const Text& name, const PropertyValue& defaultValue) override;
  void WriteProperty(const Text& name, const PropertyValue& value,
                     const PropertyValue& defaultValue) override;
  /// Stores the user's file.
  void save() const;
  const std::filesystem::path& userPath() const { return userPath_; }

 private:
  std::filesystem::path userPath_;
  std::unique_ptr<JsonPropertyBag> user_, system_;
};

/// Values given on the command line, read in place of those of the file for this run.
class OverlayBag : public PropertyBag {
 public:
  explicit OverlayBag(PropertyBag& base) : base_(&base) {}
  /// Texts given for this run may be secrets: they are wiped.
  ~OverlayBag();
  OverlayBag(const OverlayBag&) = delete;
  OverlayBag& operator=(const OverlayBag&) = delete;
  void set(const std::string& key, PropertyValue value) { overrides_[key] = std::move(value); }
  /// Reads the settings not overridden from base from now on.
  void rebase(PropertyBag& base) { base_ = &base; }

  PropertyValue ReadProperty(const Text& name, const PropertyValue& defaultValue) override;
  void WriteProperty(const Text& name, const PropertyValue& value,
                     const PropertyValue& defaultValue) override;

 private:
  PropertyBag* base_;
  std::map<std::string, PropertyValue> overrides_;
};

/// config show: every setting, the secrets only as set or not.
void showSettings(PropertyBag& bag, bool json, std::ostream& out);
/// config get KEY: the stored value; a secret is never shown.
void printSetting(PropertyBag& bag, const std::string& key, std::ostream& out);
/// config set KEY VALUE: stores the value; a secret is stored protected.
void storeSetting(PropertyBag& bag, const std::string& key, const SecretText& value,
                  const SecretProtector& secrets);

/// The longest secret taken: a password, code or token goes into every document, and one
/// longer than this is a wrong file rather than a secret.
inline constexpr std::size_t MaxSecretBytes = 1024;

/// The first line of a file (for a secret), without its line end; SettingsError when the file
/// cannot be read or the line is longer than MaxSecretBytes. Like readSecretLine, it first
/// makes the process non-dumpable (guardSecretsInMemory).
SecretText readSecretFile(const std::filesystem::path& path);
/// The first line of standard input, without its line end.
SecretText readSecretLine(std::istream& in);
/// A secret for config set (name is the setting's): at a terminal asked twice without echo, else
/// the first line of standard input. An empty one, or two that differ, throw UsageError.
SecretText readNewSecret(const std::string& name);

/// Makes the process non-dumpable: no core file and no tracing holds the secrets it has.
void guardSecretsInMemory();

}  // namespace wctp::cli
