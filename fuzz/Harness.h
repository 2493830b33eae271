// What every fuzz target shares: a control on fakes, the events it raised, input reading and the
// checks that abort the run (so libFuzzer keeps the input) when a property does not hold.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "control/ControlAccess.h"
#include "fakes/Fakes.h"
#include "support/RecordingEvents.h"
#include "support/ScratchDirectory.h"

namespace wctp::fuzz {

/// Stops the run with what failed; libFuzzer writes the input out as a crash.
[[noreturn]] inline void fail(std::string_view what) {
  std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

inline void check(bool holds, std::string_view what) {
  if (!holds) fail(what);
}

/// The fuzzer's bytes as text: one character per byte, as the components deliver them.
inline Text asText(const std::uint8_t* data, std::size_t size) {
  return Text(reinterpret_cast<const char*>(data), size);
}
/// The same without a copy.
inline std::string_view asView(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

/// Takes bytes off the front of the input.
class InputReader {
 public:
  explicit InputReader(std::string_view input) : rest_(input) {}

  bool empty() const { return rest_.empty(); }
  std::size_t size() const { return rest_.size(); }
  /// The next byte; 0 once the input is used up.
  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  /// The next n bytes, fewer at the end.
  Text take(std::size_t n) {
    const auto piece = rest_.substr(0, std::min(n, rest_.size()));
    rest_.remove_prefix(piece.size());
    return Text(piece);
  }
  /// Everything left.
  Text rest() { return take(rest_.size()); }

 private:
  std::string_view rest_;
};

/// A directory of the run's own for the files a target reads and writes, in memory where the
/// system offers it (/dev/shm), so that a sync costs nothing; removed with the process.
inline const testing::ScratchDirectory& scratchFiles() {
  static const testing::ScratchDirectory directory([] {
    std::error_code error;
    const std::filesystem::path memory = "/dev/shm";
    return std::filesystem::is_directory(memory, error) ? memory
                                                        : std::filesystem::temp_directory_path();
  }());
  return directory;
}

/// Empties the scratch directory between inputs.
inline void clearScratchFiles() {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(scratchFiles().path(), ignored))
    std::filesystem::remove_all(entry.path(), ignored);
}

inline void writeFile(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out.flush()) fail("a scratch file cannot be written");
}

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// The fakes a fuzzed control runs on, in a zone an hour west of Greenwich.
struct FuzzPlatform : fakes::FakePlatform {
  FuzzPlatform() { zone->set(60); }
};

/// A piece length for the answer body from one byte: 0 gives the full 10000, others spread from
/// single characters to pieces of thousands.
inline std::int16_t pieceLengthOf(std::uint8_t code) {
  if (code == 0) return 10000;
  return static_cast<std::int16_t>(std::min(10000, code * code / 4 + 1));
}

/// Names of events, as the harnesses list them.
template <std::size_t N>
using Names = std::array<std::string_view, N>;

/// The number of events named one of names.
template <class NameList>
std::size_t countOf(const testing::RecordingEvents& events, const NameList& names) {
  return static_cast<std::size_t>(
      std::count_if(events.events.begin(), events.events.end(), [&](const testing::Event& e) {
        return std::find(names.begin(), names.end(), e.name) != names.end();
      }));
}

inline constexpr Names<6> MessageEvents = {"NewMsg",         "NewMsgBinary",    "ReplyMsg",
                                           "ReplyMsgBinary", "MsgStatusChange", "LookupResponse"};

inline bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

/// A failure that a reader raises on purpose: error 5, 6 or 9 with its own description. Anything
/// else (a library exception turned into an error, say) is a fault that the steps hid.
inline bool isReaderFailure(std::int32_t number, std::string_view description) {
  switch (number) {
    case errc::InvalidCall:
      return startsWith(description, "Invalid procedure call or argument");
    case errc::Overflow:
      return startsWith(description, "Overflow");
    case errc::SubscriptOutOfRange:
      return startsWith(description, "Subscript out of range");
    default:
      return false;
  }
}

/// Every Error event is an internal failure of one of tasks that a reader raised on purpose;
/// those of ProcessWCTPServerData carry the raw document after their description.
template <class NameList>
void checkReportedFailures(const testing::RecordingEvents& events, const NameList& tasks,
                           const Text* rawDocument = nullptr) {
  for (const auto& e : events.events) {
    if (e.name != "Error") continue;
    const auto& task = e.args[0];
    check(
        startsWith(task, "Internal ") &&
            std::find(tasks.begin(), tasks.end(), std::string_view(task).substr(9)) != tasks.end(),
        "an Error event from an unexpected task: " + task);
    check(isReaderFailure(std::stoi(e.args[1]), e.args[2]),
          "an Error event that no reader raises on purpose: " + e.args[1] + " " +
              e.args[2].substr(0, 200));
    if (rawDocument && task == "Internal ProcessWCTPServerData") {
      const Text tail = "\r\nRaw XML:\r\n" + *rawDocument;
      check(e.args[2].size() >= tail.size() &&
                e.args[2].compare(e.args[2].size() - tail.size(), tail.size(), tail) == 0,
            "a ProcessWCTPServerData failure without the raw document");
    }
  }
}

}  // namespace wctp::fuzz
