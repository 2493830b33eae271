#include "Version.h"

#include "wctp/Version.h"

namespace wctp::cli {

std::vector<std::pair<std::string, std::string>> versions() {
  std::vector<std::pair<std::string, std::string>> all = {{"wctp", WCTP_VERSION},
                                                          {"libwctp", LibraryVersion()}};
  for (auto& entry : RuntimeVersions()) all.push_back(std::move(entry));
  return all;
}

std::string versionText() {
  std::string text;
  for (const auto& [name, version] : versions()) text += name + ' ' + version + '\n';
  return text;
}

}  // namespace wctp::cli
