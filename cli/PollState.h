// What `wctp poll` keeps between runs for one poller identity at one gateway: the acknowledgement
// still owed to the gateway, and the messages raised lately, so that one the gateway delivers
// again is acknowledged without being shown twice.
#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>

#include "wctp/Types.h"
#include "wctp/platform/Files.h"

namespace wctp::cli {

class PollState {
 public:
  /// How many raised messages are remembered.
  static constexpr std::size_t RememberedMessages = 1000;

  /// A service's $STATE_DIRECTORY, else $XDG_STATE_HOME/wctp, else ~/.local/state/wctp.
  static std::filesystem::path defaultDirectory();
  /// The file of pollerId at url in directory.
  static std::filesystem::path fileFor(const std::filesystem::path& directory, const Text& pollerId,
                                       const Text& url);

  /// Takes the state in file for this run: creates its directory (mode 0700), locks it against a
  /// second run and reads it. A damaged file (not a state file, nested too deep, larger than
  /// 16 MiB) is renamed aside (setAside() names it) and the state starts empty. Throws wctp::Error
  /// naming the file when it cannot be locked, read or written, or when another run holds it.
  static PollState open(const std::filesystem::path& file);

  /// The sequence number to acknowledge in the first poll; empty when none is owed.
  const Text& acknowledgement() const { return acknowledgement_; }
  void acknowledgement(Text sequenceNo) { acknowledgement_ = std::move(sequenceNo); }
  /// True when the message sequenceNo with this digest of its document was raised lately.
  bool raised(const Text& sequenceNo, const std::string& digest) const;
  /// Remembers a raised message, forgetting the oldest beyond RememberedMessages.
  void remember(const Text& sequenceNo, const std::string& digest);

  /// Writes the state atomically (mode 0600).
  void save() const;
  /// The same cut in two: the state as it is now, written and synced, which commit() puts in
  /// place with a single rename.
  files::PreparedReplacement prepareSave() const;
  const std::filesystem::path& file() const { return file_; }
  /// Where a damaged file was put; empty when none was.
  const std::filesystem::path& setAside() const { return setAside_; }

 private:
  PollState(std::filesystem::path file, files::FileLock lock)
      : file_(std::move(file)), lock_(std::move(lock)) {}
  /// Reads a file's content into this state; false when it is not a state file of ours.
  bool read(const nlohmann::json& stored);
  /// Renames the file aside and starts empty.
  void setDamagedFileAside();

  std::filesystem::path file_;
  files::FileLock lock_;
  std::filesystem::path setAside_;
  Text acknowledgement_;
  std::deque<std::pair<Text, std::string>> recent_;
};

}  // namespace wctp::cli
