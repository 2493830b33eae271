/*
 * Finds, checks, reads and changes the program's settings, and takes in secrets. LayeredSettings
 * lays the user's file over the system's, and OverlayBag lays one run's values over another bag; a
 * read falls through the layers until one has the name, while a write goes past the overrides.
 * Values given as text are checked by parseSetting and those in a file by checkSettingsFile, both
 * with the limits of numberRange. Bad input from the user leaves as UsageError, trouble with files
 * as SettingsError. The readers of secrets call guardSecretsInMemory before they read, and hand on
 * SecretText.
 */
#include "Settings.h"

#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <istream>
#include <nlohmann/json.hpp>

#include "EventPrinter.h"
#include "Hints.h"
#include "ServiceManager.h"
#include "Session.h"
#include "UtcTime.h"
#include "wctp/Documents.h"
#include "wctp/WctpControl.h"
#include "wctp/platform/Files.h"
#include "wctp/platform/JsonPropertyBag.h"
#include "wctp/platform/SodiumSecretProtector.h"

namespace wctp::cli {

namespace {

std::string describe(const PropertyValue& value) {
  if (const auto* b = std::get_if<bool>(&value)) return *b ? "true" : "false";
  if (const auto* i = std::get_if<std::int32_t>(&value)) return std::to_string(*i);
  // What is neither a bool nor an int32 must be a Text here; std::get throws for anything else.
  return std::get<Text>(value);
}

// Takes off every CR and LF at the end, so a file with CRLF line ends gives the same secret as one
// with LF. Spaces stay, as they may belong to the secret.
std::string_view withoutLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

// The first place that is named wins, and a variable set to nothing is passed over like one that
// is not set. The last resort is relative to the working directory.
std::filesystem::path settingsPath(const std::string& given) {
  if (!given.empty()) return given;
  if (const char* named = std::getenv("WCTP_SETTINGS"); named && *named) return named;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
    return std::filesystem::path(xdg) / "wctp" / "settings.json";
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::filesystem::path(home) / ".config" / "wctp" / "settings.json";
  return "wctp-settings.json";
}

std::filesystem::path systemSettingsPath() {
  if (const char* named = std::getenv("WCTP_SYSTEM_SETTINGS"); named && *named) return named;
  if (const auto configuration = serviceDirectory("CONFIGURATION_DIRECTORY");
      !configuration.empty())
    return configuration / "settings.json";
  return "/etc/wctp/settings.json";
}

std::filesystem::path keyFilePath(const std::string& givenKey, const std::string& givenSettings) {
  // Only a settings file passed in here draws the key to its side; the other places settingsPath
  // may choose do not. For a bare "my.json" the parent is empty, so the key is secret.key in the
  // working directory.
  if (!givenKey.empty()) return givenKey;
  if (!givenSettings.empty())
    return std::filesystem::path(givenSettings).parent_path() / "secret.key";
  // A service keeps its key with its state; its home, if it has one, is not its own.
  if (const auto state = serviceDirectory("STATE_DIRECTORY"); !state.empty())
    return state / "secret.key";
  return SodiumSecretProtector::defaultKeyFile();
}

std::pair<std::int64_t, std::int64_t> numberRange(const SettingKey& key) {
  // A time limit and a slot count are never negative, a poll interval is at least a second, a
  // port fits 16 bits.
  const std::string_view name = key.name;
  // Names are looked at before kinds, because a kind's range says only what its type can hold.
  // Every range stays within 32 bits, which parseSetting relies on when it casts.
  if (name == settings::MinPollInterval.name) return {1, INT32_MAX};
  if (name == settings::MaxServers.name || name == settings::SubmitTimeout.name)
    return {0, INT16_MAX};
  if (name == settings::ServerPort.name) return {0, 65535};
  if (name == programSettings::OutboxTimeToLive.name) return {1, INT32_MAX};
  // Every answer carries at least its outcome element.
  if (name == programSettings::MaxAnswerBytes.name) return {1024, INT32_MAX};
  if (key.kind == SettingKey::Kind::Int16) return {INT16_MIN, INT16_MAX};
  return {INT32_MIN, INT32_MAX};
}

std::size_t maxAnswerBytes(PropertyBag& bag) {
  const auto& key = programSettings::MaxAnswerBytes;
  // The bag may hold a value that no file check has seen, so type and range are tested here. A
  // value that is not an int32 gives a null pointer and is refused. The lower limit also keeps a
  // negative number from turning into a huge size_t.
  const auto value = bag.ReadProperty(key.name, key.defaultValue);
  const auto* bytes = std::get_if<std::int32_t>(&value);
  const auto [low, high] = numberRange(key);
  if (!bytes || *bytes < low || *bytes > high)
    throw SettingsError(std::string(key.name) + " must be a number of bytes from " +
                        std::to_string(low) + " to " + std::to_string(high));
  return static_cast<std::size_t>(*bytes);
}

bool isFileSetting(const SettingKey& key) {
  for (const auto* file : {&settings::CaFile, &settings::ClientCertFile, &settings::ClientKeyFile,
                           &settings::ServerTlsCert, &settings::ServerTlsKey})
    if (std::string_view(key.name) == file->name) return true;
  return false;
}

const SettingKey& settingKey(const std::string& name) {
  // Letter case does not count here, unlike in a settings file, where checkSettingsFile compares
  // names exactly. Callers go on with the key's own name, so the spelling typed never reaches the
  // bag.
  for (const auto& key : settingKeys())
    if (lowerCase(key.name) == lowerCase(name)) return key;
  std::vector<std::string> known;
  for (const auto& key : settingKeys()) known.emplace_back(key.name);
  std::string message = "unknown setting '" + name + "'";
  if (const auto nearest = nearestName(name, known)) {
    message += "; did you mean " + *nearest + "?";
  } else {
    std::string list;
    for (const auto& key : known) list += (list.empty() ? "" : ", ") + key;
    message += " (known: " + list + ")";
  }
  throw UsageError(message);
}

// Returns what is wrong as words for a message, or an empty text when the number is fine.
std::string numberProblem(const std::string& text, std::int64_t low, std::int64_t high) {
  std::int64_t number = 0;
  const auto* first = text.data();
  const auto* last = first + text.size();
  const auto [end, ec] = std::from_chars(first, last, number);
  const std::string range =
      "a whole number from " + std::to_string(low) + " to " + std::to_string(high);
  // from_chars reads past all the digits even when the number overflows. So twenty nines reach the
  // end and get the range message below, while "12x" stops early and is called no number. It takes
  // no leading space or plus sign either: "+5" is refused.
  if (text.empty() || end != last || (ec != std::errc() && ec != std::errc::result_out_of_range))
    return "'" + text + "' is not a number (it takes " + range + ")";
  if (ec == std::errc::result_out_of_range || number < low || number > high)
    return "takes " + range + ", not " + text;
  return "";
}

std::int64_t parseNumber(const std::string& what, const std::string& text, std::int64_t low,
                         std::int64_t high) {
  if (const auto problem = numberProblem(text, low, high); !problem.empty())
    throw UsageError(what + ": " + problem);
  // Cannot throw: numberProblem has found the same text to be a whole number that fits 64 bits.
  return std::stoll(text);
}

bool isProxyAddress(std::string_view proxy) {
  const auto schemeEnd = proxy.find("://");
  if (schemeEnd != std::string_view::npos) proxy.remove_prefix(schemeEnd + 3);
  // The last @ ends the login, so one inside a password does not cut the host short.
  if (const auto login = proxy.rfind('@'); login != std::string_view::npos)
    proxy.remove_prefix(login + 1);
  if (!proxy.empty() && proxy.back() == '/') proxy.remove_suffix(1);
  std::string_view host = proxy, port;
  if (proxy.starts_with('[')) {
    const auto close = proxy.find(']');
    // close is 1 for "[]", which has no host. After the bracket only a port may follow, or
    // nothing.
    if (close == std::string_view::npos || close == 1) return false;
    host = proxy.substr(1, close - 1);
    port = proxy.substr(close + 1);
    if (!port.empty() && !port.starts_with(':')) return false;
  } else if (const auto colon = proxy.find(':'); colon != std::string_view::npos) {
    host = proxy.substr(0, colon);
    port = proxy.substr(colon);
  }
  // A colon belongs to a host only within brackets; a bare "::1" is split at its first colon and
  // fails with an empty host. The cast is needed because isalnum is undefined for a negative char.
  const auto hostCharacter = [&](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' ||
           (proxy.starts_with('[') && c == ':');
  };
  if (host.empty() || !std::all_of(host.begin(), host.end(), hostCharacter)) return false;
  // The port still has its colon here, which tells "host" from "host:". The first is complete
  // without a port; the second leaves an empty number, which numberProblem refuses.
  if (port.empty()) return true;
  port.remove_prefix(1);
  return numberProblem(std::string(port), 1, 65535).empty();
}

PropertyValue parseSetting(const SettingKey& key, const std::string& value) {
  using Kind = SettingKey::Kind;
  switch (key.kind) {
    case Kind::Text:
      if (std::string_view(key.name) == settings::WctpVersion.name && !IsWctpVersionSetting(value))
        throw UsageError(std::string(key.name) + " takes 1.0, 1.1, 1.2, 1.3 or auto, not '" +
                         value + "'");
      return Text(value);
    case Kind::Bool: {
      const auto lower = lowerCase(value);
      // -1 counts as true here, and storedValueProblem takes it from a file as well.
      if (lower == "true" || lower == "1" || lower == "-1" || lower == "yes") return true;
      if (lower == "false" || lower == "0" || lower == "no") return false;
      throw UsageError(std::string(key.name) + " takes true or false, not '" + value + "'");
    }
    case Kind::Int32:
    case Kind::Int16: {
      const auto [low, high] = numberRange(key);
      // A 16-bit setting is held as an int32 too; only its range is narrower.
      return static_cast<std::int32_t>(parseNumber(key.name, value, low, high));
    }
  }
  return Text(value);
}

namespace {

using Stored = JsonPropertyBag::StoredKind;

std::string describeStored(Stored kind, const PropertyValue& value) {
  // The quotes show in the message whether the file holds "5" or 5, which may be the very mistake.
  if (kind != Stored::String) return describe(value);
  std::string quoted(1, '"');
  quoted.append(describe(value)).push_back('"');
  return quoted;
}

/// What is wrong with what a settings file holds for key, as the file holds it (kind), naming
/// the key; empty when the value is one the setting takes.
std::string storedValueProblem(const SettingKey& key, Stored kind, const PropertyValue& value) {
  using Kind = SettingKey::Kind;
  const std::string name = key.name;
  const auto holds = name + " holds " + describeStored(kind, value) + ", not ";
  switch (key.kind) {
    case Kind::Text:
      if (kind != Stored::String) return holds + "a text: write it in quotes";
      // Called for its checks alone, and the result is dropped. The refusal already names the key,
      // so it is passed on as it is.
      try {
        parseSetting(key, describe(value));
      } catch (const UsageError& e) {
        return e.what();
      }
      return "";
    case Kind::Bool: {
      const auto* number = std::get_if<std::int32_t>(&value);
      const auto lower = lowerCase(describe(value));
      // Takes a JSON true or false, a number from -1 to 1, or the words true and false in any
      // letter case. The test does not look for the yes and no that parseSetting accepts.
      if (kind == Stored::Switch || (number && *number >= -1 && *number <= 1) ||
          (kind == Stored::String && (lower == "true" || lower == "false")))
        return "";
      return holds + "true or false";
    }
    case Kind::Int32:
    case Kind::Int16: {
      const auto [low, high] = numberRange(key);
      // A number may stand in quotes as well: describe turns both forms into the same text, so one
      // range check serves them.
      if (kind != Stored::Number && kind != Stored::String)
        return holds + "a whole number from " + std::to_string(low) + " to " + std::to_string(high);
      const auto problem = numberProblem(describe(value), low, high);
      return problem.empty() ? "" : name + ": " + problem;
    }
  }
  return "";
}

/// Refuses a value of the wrong type or range, naming key and file; warns of a key that no
/// setting has, with the nearest one, as a slip there would otherwise go unnoticed.
void checkSettingsFile(JsonPropertyBag& bag) {
  const auto where = "settings file " + bag.path().string() + ": ";
  std::vector<std::string> known;
  for (const auto& key : settingKeys()) known.emplace_back(key.name);
  for (const auto& name : bag.names()) {
    const auto key = std::find_if(settingKeys().begin(), settingKeys().end(),
                                  [&](const SettingKey& k) { return name == k.name; });
    if (key == settingKeys().end()) {
      const auto nearest = nearestName(name, known);
      status(where + "unknown setting \"" + name + "\" is ignored" +
                 (nearest ? "; did you mean " + *nearest + "?" : ""),
             Priority::Warning);
      continue;
    }
    // The first bad value ends the check with an exception, whereas an unknown name only warns and
    // the loop goes on.
    const auto value = bag.ReadProperty(name, key->defaultValue);
    if (const auto problem = storedValueProblem(*key, bag.kindOf(name), value); !problem.empty())
      throw SettingsError(where + problem);
  }
}

JsonPropertyBag openSettingsFile(const std::filesystem::path& path) {
  try {
    // The bag is handed out only once its values have passed, and a wctp Error on the way becomes
    // a SettingsError with the same text.
    auto bag = JsonPropertyBag::open(path);
    checkSettingsFile(bag);
    return bag;
  } catch (const Error& e) {
    throw SettingsError(e.what());
  }
}

}  // namespace

// Both files are opened and checked before the object exists. One bad file therefore makes
// construction throw, which lets Session::reload go back to the bag it had.
LayeredSettings::LayeredSettings(const std::filesystem::path& user,
                                 const std::filesystem::path& system)
    : userPath_(user),
      user_(std::make_unique<JsonPropertyBag>(openSettingsFile(user))),
      system_(std::make_unique<JsonPropertyBag>(openSettingsFile(system))) {}

// Defined here, where JsonPropertyBag is a complete type, as deleting the two bags requires.
LayeredSettings::~LayeredSettings() = default;

PropertyValue LayeredSettings::ReadProperty(const Text& name, const PropertyValue& defaultValue) {
  // The system's value serves as the default of the user's read. With 8080 in the user's file and
  // 80 in the system's the result is 8080; without the user's entry it is 80, and without either
  // the caller's default.
  return user_->ReadProperty(name, system_->ReadProperty(name, defaultValue));
}

void LayeredSettings::WriteProperty(const Text& name, const PropertyValue& value,
                                    const PropertyValue& defaultValue) {
  // The system's file is never written. The default passed on is the caller's, not the system's
  // value.
  user_->WriteProperty(name, value, defaultValue);
}

void LayeredSettings::save() const {
  try {
    user_->save();
  } catch (const Error& e) {
    throw SettingsError(e.what());
  }
}

// Overrides can hold revealed secrets, such as a security code from a file. The bag does not know
// which ones do, so it wipes every text before the memory is released.
OverlayBag::~OverlayBag() {
  for (auto& [name, value] : overrides_)
    if (auto* text = std::get_if<Text>(&value)) wipeText(*text);
}

PropertyValue OverlayBag::ReadProperty(const Text& name, const PropertyValue& defaultValue) {
  const auto it = overrides_.find(name);
  // An override hides the value below even when it is an empty text. Session depends on this to
  // keep secrets a run does not use from being opened.
  return it != overrides_.end() ? it->second : base_->ReadProperty(name, defaultValue);
}

void OverlayBag::WriteProperty(const Text& name, const PropertyValue& value,
                               const PropertyValue& defaultValue) {
  // An overridden name still reads as its override after this, since only the bag below changes.
  base_->WriteProperty(name, value, defaultValue);
}

void showSettings(PropertyBag& bag, bool json, std::ostream& out) {
  nlohmann::ordered_json all;
  if (json) all["event"] = "Settings";
  for (const auto& key : settingKeys()) {
    const auto value = bag.ReadProperty(key.name, key.defaultValue);
    if (isSecret(key)) {
      // Tells only whether there is a value. One that is not a text counts as set.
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
  if (json) {
    all["time"] = utcTimestamp(std::chrono::system_clock::now());
    // An indent of -1 keeps the object on one line. With replace, bytes that are not UTF-8 become
    // replacement characters; by default dump would throw on them.
    out << all.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
  }
}

void printSetting(PropertyBag& bag, const std::string& name, std::ostream& out) {
  const auto& key = settingKey(name);
  // Refused whether or not the secret has a value.
  if (isSecret(key)) throw UsageError(std::string(key.name) + " is never shown");
  out << describe(bag.ReadProperty(key.name, key.defaultValue)) << '\n';
}

void storeSetting(PropertyBag& bag, const std::string& name, const SecretText& value,
                  const SecretProtector& secrets) {
  const auto& key = settingKey(name);
  if (isSecret(key)) {
    // An empty value is stored as an empty text without calling Protect, and showSettings then
    // lists the secret as not set. Saving the bag is left to the caller.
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
    throw SettingsError(e.what());
  }
  if (!content)
    throw SettingsError("cannot read the secret file " + path.string() + ": it does not exist");
  SecretText whole(std::move(*content));
  const auto& text = whole.reveal();
  // Only the first line counts: "abc\r\nmore" gives "abc", and without a line end the whole file
  // is taken. An empty first line gives an empty secret, which is not refused here.
  SecretText secret(withoutLineEnd(std::string_view(text).substr(0, text.find('\n'))));
  if (secret.reveal().size() > MaxSecretBytes)
    throw SettingsError("the first line of the secret file " + path.string() + " is longer than " +
                        std::to_string(MaxSecretBytes) + " bytes: name the file that holds it");
  return secret;
}

SecretText readSecretLine(std::istream& in) {
  guardSecretsInMemory();
  std::string line;
  line.reserve(1024);  // a password fits, so no shorter copy is left behind in freed memory
  std::getline(in, line);
  const SecretText whole(std::move(line));
  // getline has already dropped the line feed, so this removes a carriage return before it. At the
  // end of input the secret is empty, and the caller must decide what that means.
  return SecretText(withoutLineEnd(whole.reveal()));
}

// Once the process is not dumpable, the kernel writes no core file of it and keeps other
// unprivileged processes of the same user from attaching with ptrace. Calling this again changes
// nothing.
void guardSecretsInMemory() {
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

namespace {

// Turns the terminal's echo off while it lives.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    // Fails when fd is not a terminal; active_ then stays false and the destructor leaves the
    // descriptor alone.
    if (::tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    // Only the echo goes; line editing, such as erasing a character, still works.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = ::tcsetattr(fd_, TCSANOW, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(fd_, TCSANOW, &saved_);
  }
  // A copy would restore the terminal a second time, perhaps while another object wants it quiet.
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

SecretText askWithoutEcho(const std::string& prompt) {
  // The prompt goes to standard error, so it does not mix with output that is piped on.
  std::cerr << prompt << std::flush;
  SecretText answer;
  {
    // The inner block ends the quiet time right after the read, also when reading throws.
    const EchoOff quiet(STDIN_FILENO);
    answer = readSecretLine(std::cin);
  }
  // The user's own Enter was not echoed, so the line is ended here.
  std::cerr << std::endl;
  return answer;
}

}  // namespace

SecretText readNewSecret(const std::string& name) {
  SecretText secret;
  if (::isatty(STDIN_FILENO)) {
    secret = askWithoutEcho(name + ": ");
    // What is typed unseen is asked for twice; piped input is read once. An empty first entry
    // skips the second question and meets the refusal below.
    if (!secret.empty() && !(askWithoutEcho("The same again: ") == secret))
      throw UsageError("the two entries differ; nothing was stored");
  } else {
    secret = readSecretLine(std::cin);
  }
  if (secret.empty()) throw UsageError("an empty " + name + " is refused; nothing was stored");
  if (secret.reveal().size() > MaxSecretBytes)
    throw UsageError(name + " is longer than " + std::to_string(MaxSecretBytes) +
                     " bytes; nothing was stored");
  return secret;
}

}  // namespace wctp::cli
