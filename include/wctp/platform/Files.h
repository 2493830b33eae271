// Small files kept for the user (settings, the secret key): read whole, written atomically.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "wctp/Export.h"
#include "wctp/Types.h"

namespace wctp::files {

/// Error number of a file that cannot be read or written.
inline constexpr std::int32_t AccessError = 75;

/// The most bytes a file is read with by default: settings and keys are small.
inline constexpr std::uintmax_t MaxFileBytes = 16u * 1024u * 1024u;

/// A file larger than its reader takes (an AccessError); none of it was read.
struct WCTP_API FileTooLarge : Error {
  using Error::Error;
};

/// The bytes of path, or nullopt when it does not exist. A file of more than maxBytes throws
/// FileTooLarge; other failures throw wctp::Error with a description that names the file as what
/// (e.g. "settings file").
WCTP_API std::optional<std::string> readIfExists(const std::filesystem::path& path,
                                                 std::string_view what,
                                                 std::uintmax_t maxBytes = MaxFileBytes);
/// As readIfExists, for a file that must be private to its owner: one that the group or others
/// may read or write throws wctp::Error saying how to make it private.
WCTP_API std::optional<std::string> readPrivateIfExists(const std::filesystem::path& path,
                                                        std::string_view what);

/// Creates the directory of file and every missing parent with mode 0700 (existing ones keep
/// their mode); failures throw wctp::Error naming file as what.
WCTP_API void createPrivateDirectoryOf(const std::filesystem::path& file, std::string_view what);

/// An exclusive lock (flock) on a lock file, held for the lifetime of the object.
class WCTP_API FileLock {
 public:
  /// Waits for the lock on lockFile, creating it (mode 0600, and its directory) when missing.
  static FileLock acquire(const std::filesystem::path& lockFile, std::string_view what);
  /// Takes the lock only when nobody holds it; nullopt when another does.
  static std::optional<FileLock> tryAcquire(const std::filesystem::path& lockFile,
                                            std::string_view what);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  WCTP_LOCAL static std::optional<FileLock> lock(const std::filesystem::path& lockFile,
                                                 std::string_view what, bool wait);
  int fd_ = -1;
};

/// The lock file that guards path: beside it, named after it with ".lock" added.
WCTP_API std::filesystem::path lockFileOf(const std::filesystem::path& path);

/// Removes the temporary files that writes of path left behind when they were interrupted before
/// their rename. Only safe while holding the lock of path, which every writer takes.
WCTP_API void removeStrayTemporaries(const std::filesystem::path& path);

/// A replacement of path whose content is written and synced ahead, so that putting it in place
/// is a single rename: what happens between the two is the caller's. Dropped uncommitted, it
/// leaves path as it was and removes its temporary file.
class WCTP_API PreparedReplacement {
 public:
  /// Writes content to a temporary file beside path (mode 0600, missing directories made with
  /// mode 0700) and syncs it; failures throw wctp::Error naming path as what.
  PreparedReplacement(const std::filesystem::path& path, std::string_view content,
                      std::string_view what);
  PreparedReplacement(PreparedReplacement&& other) noexcept;
  PreparedReplacement& operator=(PreparedReplacement&& other) noexcept;
  PreparedReplacement(const PreparedReplacement&) = delete;
  PreparedReplacement& operator=(const PreparedReplacement&) = delete;
  ~PreparedReplacement();

  /// Renames the content into place and syncs the directory; once only. Failures throw
  /// wctp::Error naming the file.
  void commit();

 private:
  WCTP_LOCAL void discard();

  std::filesystem::path path_, temporary_;
  std::string what_;
};

/// What writeAtomically does when path exists already.
enum class Existing { Replace, Keep };

/// Writes content to path through a temporary file in the same directory (written, synced, then
/// renamed into place), creating missing directories with mode 0700; the file gets mode 0600. With
/// Keep an existing file is left as it is and false returned. Failures throw wctp::Error naming the
/// file.
WCTP_API bool writeAtomically(const std::filesystem::path& path, std::string_view content,
                              std::string_view what, Existing existing = Existing::Replace);

}  // namespace wctp::files
