// The WCTP version that "auto" found at each gateway, kept between runs in the state directory,
// so that a gateway is asked once and not at every run.
#pragma once

#include <filesystem>

#include "wctp/Types.h"

namespace wctp::cli {

class GatewayVersions {
 public:
  /// versions.json in the state directory ($XDG_STATE_HOME/wctp, else ~/.local/state/wctp).
  static std::filesystem::path defaultFile();

  explicit GatewayVersions(std::filesystem::path file) : file_(std::move(file)) {}

  /// The version found at url by an earlier run; empty when none was, or the file cannot be read
  /// (it is then asked again).
  Text find(const Text& url) const;
  /// Keeps version for url; throws wctp::Error naming the file when it cannot be written.
  void keep(const Text& url, const Text& version) const;

 private:
  std::filesystem::path file_;
};

}  // namespace wctp::cli
