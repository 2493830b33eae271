// Small files kept for the user (settings, the secret key): read whole, written atomically.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace wctp::files {

/// Error number of a file that cannot be read or written.
inline constexpr std::int32_t AccessError = 75;

/// The bytes of path, or nullopt when it does not exist. Other failures throw wctp::Error with
/// a description that names the file as what (e.g. "settings file").
std::optional<std::string> readIfExists(const std::filesystem::path& path, std::string_view what);

/// What writeAtomically does when path exists already.
enum class Existing { Replace, Keep };

/// Writes content to path through a temporary file in the same directory (written, synced, then
/// renamed into place), creating the directory first; the file gets mode 0600. With Keep an
/// existing file is left as it is and false returned. Failures throw wctp::Error naming the file.
bool writeAtomically(const std::filesystem::path& path, std::string_view content,
                     std::string_view what, Existing existing = Existing::Replace);

}  // namespace wctp::files
