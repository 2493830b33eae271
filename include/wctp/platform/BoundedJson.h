// JSON read from outside (settings, state files, lines of input) within limits of nesting and
// length, so that no text can exhaust the stack or the memory of its reader. The values are
// nlohmann/json's: a user includes <nlohmann/json.hpp> to read them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "wctp/Export.h"

namespace wctp {

/// How far a JSON text from outside may go.
struct JsonLimits {
  /// Arrays and objects inside one another, the outermost included (default 64).
  std::size_t maxDepth = 64;
  /// Bytes of the text (default 1 MiB).
  std::size_t maxBytes = 1024 * 1024;
};

/// A text that is not JSON, or one past its limits; what() says which.
struct WCTP_API JsonRefused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// text as JSON; JsonRefused when it is none or goes past limits. The parse stops where the
/// nesting passes maxDepth, so the value it gives can be copied, compared and written (each of
/// which recurses into it) on any stack.
WCTP_API nlohmann::json readBoundedJson(std::string_view text, const JsonLimits& limits = {});

/// The file at path as JSON; nullopt when it does not exist. A file larger than maxBytes is
/// refused (JsonRefused) without being read; one that cannot be read throws wctp::Error naming
/// it as what (e.g. "settings file").
WCTP_API std::optional<nlohmann::json> readBoundedJsonFile(const std::filesystem::path& path,
                                                           std::string_view what,
                                                           const JsonLimits& limits = {});

}  // namespace wctp
