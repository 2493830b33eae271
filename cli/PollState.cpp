#include "PollState.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "Digest.h"
#include "ServiceManager.h"
#include "wctp/Base64.h"
#include "wctp/platform/BoundedJson.h"
#include "wctp/platform/JsonPropertyBag.h"

namespace wctp::cli {

namespace {

using Json = nlohmann::json;

constexpr const char* FileKind = "poll state file";
constexpr int FormatVersion = 1;
// A thousand entries nest three deep; sequence numbers are the gateway's, of any length.
constexpr JsonLimits StateLimits{.maxDepth = 8, .maxBytes = 16 * 1024 * 1024};

// Sequence numbers are bytes: one that is not UTF-8 is kept as {"base64": ...}.
Json toJson(const Text& text) {
  if (isValidUtf8(text)) return text;
  Text encoded;
  Base64Encode(ByteArray(text.begin(), text.end()), encoded);
  return Json{{"base64", encoded}};
}

// The bytes of stored Base64; nullopt for text that is not well-formed Base64.
std::optional<Text> decodedBase64(const std::string& stored) {
  if (stored.size() % 4 != 0) return std::nullopt;
  Text reencoded;
  ByteArray bytes;
  try {
    if (!stored.empty()) Base64Decode(stored, bytes);
  } catch (const Error&) {
    return std::nullopt;
  }
  Base64Encode(bytes, reencoded);
  // The decoder drops stray characters: only the text it would write itself is well-formed.
  if (reencoded != stored) return std::nullopt;
  return Text(bytes.begin(), bytes.end());
}

std::optional<Text> fromJson(const Json& stored) {
  if (stored.is_string()) return stored.get<std::string>();
  if (stored.is_object() && stored.size() == 1 && stored.contains("base64") &&
      stored["base64"].is_string())
    return decodedBase64(stored["base64"].get<std::string>());
  return std::nullopt;
}

bool isDigest(const Json& stored) {
  return stored.is_string() && stored.get_ref<const std::string&>().size() == 32;
}

// The damaged file keeps its name with the time it was found added, so none is overwritten.
std::filesystem::path asideName(const std::filesystem::path& file) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  auto aside = file;
  aside += ".damaged-" + std::to_string(seconds);
  // A second file set aside within the same second gets "-1", the next "-2".
  for (int n = 1; std::filesystem::exists(aside); ++n) {
    aside = file;
    aside += ".damaged-" + std::to_string(seconds) + "-" + std::to_string(n);
  }
  return aside;
}

}  // namespace

std::filesystem::path PollState::defaultDirectory() {
  // A service's home is not its own (under DynamicUser it is a read-only /).
  if (const auto state = serviceDirectory("STATE_DIRECTORY"); !state.empty()) return state;
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg)
    return std::filesystem::path(xdg) / "wctp";
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::filesystem::path(home) / ".local" / "state" / "wctp";
  return "wctp-state";
}

std::filesystem::path PollState::fileFor(const std::filesystem::path& directory,
                                         const Text& pollerId, const Text& url) {
  // The NUL keeps ("ab", "c") and ("a", "bc") apart.
  Text identity = pollerId;
  identity += '\0';
  identity += url;
  return directory / ("poll-" + digestHex(identity) + ".json");
}

PollState PollState::open(const std::filesystem::path& file) {
  auto lock = files::FileLock::tryAcquire(files::lockFileOf(file), FileKind);
  if (!lock)
    throw Error(files::AccessError, "another wctp poll runs for the same poller and gateway (" +
                                        std::string(FileKind) + " \"" + file.string() + "\")");
  PollState state(file, std::move(*lock));
  std::optional<Json> stored;
  bool damaged = false;
  try {
    stored = readBoundedJsonFile(file, FileKind, StateLimits);
    damaged = stored && !state.read(*stored);
  } catch (const JsonRefused&) {
    damaged = true;  // not JSON, too deep or too large
  }
  if (damaged) state.setDamagedFileAside();
  return state;
}

void PollState::setDamagedFileAside() {
  acknowledgement_.clear();
  recent_.clear();
  setAside_ = asideName(file_);
  std::error_code renamed;
  std::filesystem::rename(file_, setAside_, renamed);
  if (renamed)
    throw Error(files::AccessError,
                "the " + std::string(FileKind) + " \"" + file_.string() +
                    "\" is damaged and cannot be set aside: " + renamed.message());
}

// Each member is looked at where it is: nothing of the file is copied but the texts it holds.
bool PollState::read(const Json& stored) try {
  if (!stored.is_object()) return false;
  const auto member = [&](const char* name) -> const Json* {
    const auto found = stored.find(name);
    return found == stored.end() ? nullptr : &*found;
  };
  const auto* version = member("version");
  const auto* acknowledge = member("acknowledge");
  const auto* recent = member("recent");
  if (!version || *version != FormatVersion || !acknowledge || !recent || !recent->is_array())
    return false;
  const auto acknowledgement = fromJson(*acknowledge);
  if (!acknowledgement) return false;
  for (const auto& entry : *recent) {
    if (!entry.is_array() || entry.size() != 2 || !isDigest(entry[1])) return false;
    const auto sequenceNo = fromJson(entry[0]);
    if (!sequenceNo) return false;
    remember(*sequenceNo, entry[1].get<std::string>());
  }
  acknowledgement_ = *acknowledgement;
  return true;
} catch (const Json::exception&) {
  return false;  // a member of the wrong kind
}

// Both parts must match: a sequence number that comes again with another document is a new
// message.
bool PollState::raised(const Text& sequenceNo, const std::string& digest) const {
  return std::find(recent_.begin(), recent_.end(), std::pair(sequenceNo, digest)) != recent_.end();
}

void PollState::remember(const Text& sequenceNo, const std::string& digest) {
  recent_.emplace_back(sequenceNo, digest);
  while (recent_.size() > RememberedMessages) recent_.pop_front();
}

void PollState::save() const {
  prepareSave().commit();
}

files::PreparedReplacement PollState::prepareSave() const {
  Json recent = Json::array();
  for (const auto& [sequenceNo, digest] : recent_) recent.push_back({toJson(sequenceNo), digest});
  const Json stored = {
      {"version", FormatVersion}, {"acknowledge", toJson(acknowledgement_)}, {"recent", recent}};
  // The lock of this run is held: whatever a temporary name shows was left by a crashed write.
  files::removeStrayTemporaries(file_);
  return files::PreparedReplacement(file_, stored.dump() + "\n", FileKind);
}

}  // namespace wctp::cli
