// What the commands read from files and standard input: whole, within a size limit, or line by
// line as the lines arrive.
#pragma once

#include <array>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "wctp/Types.h"

namespace wctp::cli {

/// The most a page's file, document or input line may hold: more than any gateway takes, and
/// a bound on what a stray /dev/zero or a wrong file costs.
inline constexpr std::size_t MaxInputBytes = 16 * 1024 * 1024;

/// How a message names path: "standard input" for "-", else the path.
std::string inputName(const std::string& path);

/// Throws SettingsError naming the file, what it is for (a setting or option) and why, when
/// path cannot be opened for reading.
void requireReadable(const std::string& path, const std::string& what);

/// The whole of path ("-": standard input). SettingsError naming it when it cannot be read, is
/// a directory or holds more than MaxInputBytes.
Text readInput(const std::string& path);

/// Reads the lines of a file or of standard input on the event loop as they arrive, so that a
/// pipe that stays open is read line by line, and pauses while its reader has enough in hand.
/// A line longer than MaxInputBytes is cut there, the rest of it skipped; a NUL byte ends the
/// input with a problem, as what holds one is no text.
class InputLines {
 public:
  using OnLine = std::function<void(std::size_t number, std::string_view line)>;
  /// Called once: problem is empty at the end of the input.
  using OnEnd = std::function<void(const std::string& problem)>;

  /// Opens path ("-": standard input); SettingsError naming it when it cannot be read.
  InputLines(asio::io_context& io, const std::string& path);

  /// Starts reading: onLine for each line (without its line end), then onEnd.
  void start(OnLine onLine, OnEnd onEnd);
  /// No further line until resume().
  void pause() { paused_ = true; }
  void resume();
  /// Reads no further; onEnd is not called.
  void stop();

 private:
  void deliver();
  void readMore();
  void end(const std::string& problem);

  std::string name_;
  asio::posix::stream_descriptor input_;
  std::array<char, 64 * 1024> chunk_{};  ///< what the last read brought
  std::string pending_;                  ///< read, not yet delivered
  std::size_t delivered_ = 0;
  std::size_t lines_ = 0;
  bool paused_ = false, reading_ = false, atEnd_ = false, ended_ = false, inLoop_ = false;
  bool atNul_ = false;         ///< a NUL byte came: nothing after it is read
  bool skippingLine_ = false;  ///< the rest of a line too long to keep is being skipped
  OnLine onLine_;
  OnEnd onEnd_;
};

}  // namespace wctp::cli
