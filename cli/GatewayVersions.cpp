#include "GatewayVersions.h"

#include <nlohmann/json.hpp>

#include "Digest.h"
#include "PollState.h"
#include "wctp/platform/Files.h"

namespace wctp::cli {

namespace {

using Json = nlohmann::json;

constexpr std::string_view FileKind = "gateway versions file";

// Each gateway under a digest of its URL, which any bytes may hold; the URL beside it for people.
Json read(const std::filesystem::path& file) {
  const auto content = files::readIfExists(file, FileKind);
  if (!content) return Json::object();
  auto stored = Json::parse(*content, nullptr, false);
  return stored.is_object() ? stored : Json::object();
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
