#include "GatewayVersions.h"

#include <nlohmann/json.hpp>

#include "Digest.h"
#include "PollState.h"
#include "wctp/platform/BoundedJson.h"
#include "wctp/platform/Files.h"

namespace wctp::cli {

namespace {

using Json = nlohmann::json;

constexpr std::string_view FileKind = "gateway versions file";
// An object of gateways, each an object of two texts.
constexpr JsonLimits VersionsLimits{.maxDepth = 8, .maxBytes = 16 * 1024 * 1024};

// Each gateway under a digest of its URL, which any bytes may hold; the URL beside it for people.
// A file that is damaged, nested deep or too large reads as none: it only spares questions.
Json read(const std::filesystem::path& file) {
  try {
    auto stored = readBoundedJsonFile(file, FileKind, VersionsLimits);
    return stored && stored->is_object() ? std::move(*stored) : Json::object();
  } catch (const JsonRefused&) {
    return Json::object();
  }
}

}  // namespace

std::filesystem::path GatewayVersions::defaultFile() {
  return PollState::defaultDirectory() / "versions.json";
}

Text GatewayVersions::find(const Text& url) const {
  try {
    const auto stored = read(file_);
    const auto entry = stored.find(digestHex(url));
    if (entry == stored.end() || !entry->is_object()) return Text();
    const auto version = entry->value("version", Json());
    return version.is_string() ? version.get<Text>() : Text();
  } catch (const std::exception&) {
    return Text();
  }
}

void GatewayVersions::keep(const Text& url, const Text& version) const {
  const auto lock = files::FileLock::acquire(files::lockFileOf(file_), FileKind);
  Json stored;
  try {
    stored = read(file_);
  } catch (const Error&) {
    stored = Json::object();  // an unreadable file is written anew: it only spares questions
  }
  stored[digestHex(url)] = {{"url", url}, {"version", version}};
  files::removeStrayTemporaries(file_);
  files::writeAtomically(file_, stored.dump(2, ' ', false, Json::error_handler_t::replace) + "\n",
                         FileKind);
}

}  // namespace wctp::cli
