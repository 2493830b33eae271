/*
 * Reads files whole within a size limit and writes them so that the target name shows either the
 * old content or the complete new one. Both write paths fill and sync a hidden temporary beside
 * the target, then give it the target's name by rename (replace) or link (keep what exists), and
 * finally sync the directory. Ownership of the temporary's name passes from TemporaryFile to
 * PreparedReplacement, and whichever holds it unlinks it unless it was renamed. Locks are taken on
 * a separate ".lock" file and last as long as the FileLock object; the write functions take none
 * themselves.
 */
#include "wctp/platform/Files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#include "wctp/Types.h"

namespace wctp::files {

namespace {

// Joins the parts into one sentence, such as: cannot read the settings file "/a/b": Permission
// denied.
Error failure(std::string_view action, std::string_view what, const std::filesystem::path& path,
              std::string_view reason) {
  return Error(AccessError, std::string(action) + " the " + std::string(what) + " \"" +
                                path.string() + "\": " + std::string(reason));
}

Error failure(std::string_view action, std::string_view what, const std::filesystem::path& path,
              int error) {
  return failure(action, what, path, std::strerror(error));
}

/// A file descriptor that is closed when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }

 private:
  int fd_;
};

/// Hidden and named after the target: ".settings.json.XXXXXX".
std::string temporaryPrefix(const std::filesystem::path& target) {
  // Built piece by piece: GCC 12 warns falsely (-Wrestrict) on "." + string&& at -O3.
  std::string prefix = ".";
  prefix += target.filename().string();
  prefix += '.';
  return prefix;
}
// mkostemp requires the name to end in these six characters and overwrites them in place; the
// stray search relies on their number.
constexpr std::string_view TemporarySuffix = "XXXXXX";

/// A temporary file beside the target, removed unless it was renamed into place.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::filesystem::path& target) {
    std::string hidden = temporaryPrefix(target);
    hidden += TemporarySuffix;
    std::string name = (target.parent_path() / hidden).string();
    // name is filled in by the call, so path_ is taken from it only afterwards. On failure path_
    // stays empty and the destructor has nothing to unlink.
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ >= 0) path_ = name;
  }
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  // The source must end up with -1 and an empty path, or its destructor would close the descriptor
  // and unlink the file that the new object now owns.
  TemporaryFile(TemporaryFile&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), path_(std::exchange(other.path_, {})) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  bool created() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  /// Closes now, reporting the result: a failed close may mean lost data.
  bool close() { return ::close(std::exchange(fd_, -1)) == 0; }
  /// The file now lives under another name: nothing is left to remove.
  void renamed() { path_.clear(); }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

bool writeAll(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take less than it was offered: if 4096 of 10000 bytes go out, the next round
    // starts at the remaining 5904.
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

/// Makes the rename durable; a directory that cannot be synced is no reason to fail.
void syncDirectory(const std::filesystem::path& directory) {
  const Descriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

std::string octal(mode_t mode) {
  char text[8];
  // The mask drops the file type bits: 0100644 becomes "0644". Four digits and the terminating NUL
  // fit in text.
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Opens first and then checks the open descriptor, so the file that is judged is the one that is
// read, even if the name is given to another file meanwhile. An empty file yields an empty string,
// not nullopt.
std::optional<std::string> read(const std::filesystem::path& path, std::string_view what,
                                bool mustBePrivate, std::uintmax_t maxBytes) {
  const auto tooLarge = [&] {
    const auto why = failure("cannot read", what, path, "it is far too large");
    return FileTooLarge(why.number(), why.description());
  };
  // O_NONBLOCK: a FIFO in the file's place must not stall the open.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    // Only a missing file counts as absent; a refused permission, for instance, throws.
    if (errno == ENOENT) return std::nullopt;
    throw failure("cannot read", what, path, errno);
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) throw failure("cannot read", what, path, errno);
  if (!S_ISREG(status.st_mode))
    throw failure("cannot read", what, path, "it is not a regular file");
  // Refuses by the reported size before reading anything; a file of exactly maxBytes still passes.
  if (static_cast<std::uintmax_t>(status.st_size) > maxBytes) throw tooLarge();
  // Any permission bit of group or others is enough: 0640 & 077 leaves 040 and is refused, while
  // 0600 leaves 0.
  if (mustBePrivate && (status.st_mode & 077) != 0)
    throw failure("refusing to use", what, path,
                  "the group or others may use it (mode " + octal(status.st_mode) +
                      "); make it private with: chmod 600 \"" + path.string() + "\"");
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw failure("cannot read", what, path, errno);
    }
    if (got == 0) return content;
    // A file that grows while it is read is held to the limit too.
    if (content.size() + static_cast<std::size_t>(got) > maxBytes) throw tooLarge();
    content.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace

std::optional<std::string> readIfExists(const std::filesystem::path& path, std::string_view what,
                                        std::uintmax_t maxBytes) {
  return read(path, what, false, maxBytes);
}

std::optional<std::string> readPrivateIfExists(const std::filesystem::path& path,
                                               std::string_view what) {
  return read(path, what, true, MaxFileBytes);
}

void createPrivateDirectoryOf(const std::filesystem::path& file, std::string_view what) {
  const auto directory = file.parent_path();
  // A bare file name has no directory part, so there is nothing to create.
  if (directory.empty()) return;
  std::filesystem::path built;
  for (const auto& part : directory) {
    built /= part;
    // Parents come first, since mkdir makes one level at a time. Directories made here get at most
    // 0700; existing ones keep their mode.
    if (::mkdir(built.c_str(), 0700) == 0 || errno == EEXIST) continue;
    throw failure("cannot create the directory of", what, file, errno);
  }
  std::error_code error;
  // EEXIST is also what mkdir reports when a plain file has the name, so the finished path is
  // checked once more.
  if (!std::filesystem::is_directory(directory, error))
    throw failure("cannot create the directory of", what, file,
                  "\"" + directory.string() + "\" is not a directory");
}

std::optional<FileLock> FileLock::lock(const std::filesystem::path& lockFile, std::string_view what,
                                       bool wait) {
  createPrivateDirectoryOf(lockFile, what);
  // O_CLOEXEC keeps a program started by exec from inheriting the descriptor and with it the lock.
  // O_NOFOLLOW makes the open fail when the lock file's name is a symbolic link.
  const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw failure("cannot lock", what, lockFile, errno);
  // Owns fd from here on, so the nullopt and throwing exits below close it too.
  FileLock held(fd);
  for (;;) {
    if (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) == 0) return held;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK && !wait) return std::nullopt;
    throw failure("cannot lock", what, lockFile, errno);
  }
}

FileLock FileLock::acquire(const std::filesystem::path& lockFile, std::string_view what) {
  // With wait set, lock either returns a held lock or throws, so the optional is never empty here.
  return std::move(*lock(lockFile, what, true));
}

std::optional<FileLock> FileLock::tryAcquire(const std::filesystem::path& lockFile,
                                             std::string_view what) {
  return lock(lockFile, what, false);
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    // The lock held so far is released before the other one is taken over.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
}

// Appends to the full name: "settings.json" gives "settings.json.lock". A lock on the target
// itself would stay with the old file once a rename puts a new one in its place.
std::filesystem::path lockFileOf(const std::filesystem::path& path) {
  auto lockFile = path;
  lockFile += ".lock";
  return lockFile;
}

// Goes by name alone, so a temporary that another writer is still filling matches too: call it
// only while no other write to path is under way.
void removeStrayTemporaries(const std::filesystem::path& path) {
  // "./name" has the parent ".", whereas a bare name has an empty one that cannot be listed.
  const std::filesystem::path target = path.has_parent_path() ? path : "." / path;
  const std::string prefix = temporaryPrefix(target);
  std::error_code error;
  std::filesystem::directory_iterator entry(target.parent_path(), error);
  // A directory that cannot be listed ends the loop quietly; cleaning up is not reported as a
  // failure.
  for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    std::error_code ignored;  // one that cannot go is tried again by the next write
    // For "settings.json" the prefix ".settings.json." has 15 characters, so only names of 21 with
    // that start match.
    if (name.size() == prefix.size() + TemporarySuffix.size() && name.starts_with(prefix))
      std::filesystem::remove(entry->path(), ignored);
  }
}

namespace {

/// The target of path: a bare file name lies in the current directory.
std::filesystem::path targetOf(const std::filesystem::path& path) {
  return path.has_parent_path() ? path : "." / path;
}

/// content in a temporary file beside target (mode 0600), written and synced.
TemporaryFile writeTemporary(const std::filesystem::path& path, std::string_view content,
                             std::string_view what) {
  createPrivateDirectoryOf(path, what);
  TemporaryFile temporary(targetOf(path));
  if (!temporary.created()) throw failure("cannot write", what, path, errno);
  // The steps run in this order and stop at the first failure. Syncing before the caller renames
  // or links keeps a crash from leaving the target's name on content that never reached the disk.
  // When a step fails, the destructor of temporary removes the file.
  if (::fchmod(temporary.fd(), 0600) != 0 || !writeAll(temporary.fd(), content) ||
      ::fsync(temporary.fd()) != 0 || !temporary.close())
    throw failure("cannot write", what, path, errno);
  return temporary;
}

}  // namespace

PreparedReplacement::PreparedReplacement(const std::filesystem::path& path,
                                         std::string_view content, std::string_view what)
    : path_(path), what_(what) {
  auto temporary = writeTemporary(path, content, what);
  // The name must be copied before renamed() clears it; until then temporary still removes the
  // file if something throws.
  temporary_ = temporary.path();
  temporary.renamed();  // this object removes it from now on
}

PreparedReplacement::PreparedReplacement(PreparedReplacement&& other) noexcept
    : path_(std::move(other.path_)),
      temporary_(std::exchange(other.temporary_, {})),
      what_(std::move(other.what_)) {}

PreparedReplacement& PreparedReplacement::operator=(PreparedReplacement&& other) noexcept {
  if (this != &other) {
    // A replacement prepared here but not committed is dropped, its file included.
    discard();
    path_ = std::move(other.path_);
    temporary_ = std::exchange(other.temporary_, {});
    what_ = std::move(other.what_);
  }
  return *this;
}

PreparedReplacement::~PreparedReplacement() {
  discard();
}

void PreparedReplacement::discard() {
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
}

void PreparedReplacement::commit() {
  // Holds after a commit, successful or not, and after a move: each preparation can be committed
  // once.
  if (temporary_.empty()) throw failure("cannot write", what_, path_, "nothing is prepared");
  const auto target = targetOf(path_);
  if (::rename(temporary_.c_str(), target.c_str()) != 0) {
    // Saved first, because the unlink in discard may overwrite errno.
    const int error = errno;
    discard();
    throw failure("cannot write", what_, path_, error);
  }
  // The temporary's name no longer exists; clearing it keeps the destructor from trying to unlink
  // it.
  temporary_.clear();
  syncDirectory(target.parent_path());
}

bool writeAtomically(const std::filesystem::path& path, std::string_view content,
                     std::string_view what, Existing existing) {
  if (existing == Existing::Replace) {
    PreparedReplacement(path, content, what).commit();
    return true;
  }
  const auto target = targetOf(path);
  // Not marked as renamed, so its destructor unlinks the hidden name on every exit. After a
  // successful link the content lives on under the target's name.
  const auto temporary = writeTemporary(path, content, what);
  // link, unlike rename, never replaces: whoever created the file first wins.
  if (::link(temporary.path().c_str(), target.c_str()) != 0) {
    // The existing file stays untouched and the new content is discarded.
    if (errno == EEXIST) return false;
    throw failure("cannot write", what, path, errno);
  }
  syncDirectory(target.parent_path());
  return true;
}

}  // namespace wctp::files
