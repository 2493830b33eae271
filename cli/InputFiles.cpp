#include "InputFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "Settings.h"

namespace wctp::cli {

namespace {

/// What is kept of a line: the longest a page reader takes, and a byte more, so that it
/// refuses the line as too long.
constexpr std::size_t KeptBytes = MaxInputBytes + 1;

std::string sizeLimitText() {
  return std::to_string(MaxInputBytes / (1024 * 1024)) + " MiB";
}

[[noreturn]] void cannotRead(const std::string& path, const std::string& why) {
  throw SettingsError("cannot read " + inputName(path) + ": " + why);
}

/// A descriptor of path ("-": a copy of standard input's, so that closing it leaves standard
/// input open), refused when it is a directory.
int openInput(const std::string& path) {
  const int fd = path == "-" ? ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                             : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) cannotRead(path, std::strerror(errno));
  struct stat about {};
  if (::fstat(fd, &about) == 0 && S_ISDIR(about.st_mode)) {
    ::close(fd);
    cannotRead(path, "it is a directory; name a file");
  }
  return fd;
}

/// Closes a descriptor when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() { ::close(fd_); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string inputName(const std::string& path) {
  return path == "-" ? "standard input" : path;
}

void requireReadable(const std::string& path, const std::string& what) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw SettingsError(what + ": cannot read " + path + ": " + std::strerror(errno));
  ::close(fd);
}

Text readInput(const std::string& path) {
  const Descriptor input(openInput(path));
  Text content;
  std::array<char, 64 * 1024> chunk{};
  for (;;) {
    const auto got = ::read(input.get(), chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) cannotRead(path, std::strerror(errno));
    if (got == 0) return content;
    if (content.size() + static_cast<std::size_t>(got) > MaxInputBytes)
      throw SettingsError(inputName(path) + " holds more than " + sizeLimitText() +
                          ", more than a page carries");
    content.append(chunk.data(), static_cast<std::size_t>(got));
  }
}

InputLines::InputLines(asio::io_context& io, const std::string& path)
    : name_(inputName(path)), input_(io, openInput(path)) {}

void InputLines::start(OnLine onLine, OnEnd onEnd) {
  onLine_ = std::move(onLine);
  onEnd_ = std::move(onEnd);
  deliver();
}

void InputLines::resume() {
  paused_ = false;
  deliver();
}

void InputLines::stop() {
  ended_ = true;
  asio::error_code ignored;
  input_.cancel(ignored);
}

void InputLines::end(const std::string& problem) {
  if (ended_) return;
  ended_ = true;
  if (onEnd_) onEnd_(problem);
}

void InputLines::deliver() {
  if (inLoop_ || ended_) return;
  inLoop_ = true;
  while (!paused_ && !ended_) {
    const auto newline = pending_.find('\n', delivered_);
    if (newline == std::string::npos) {
      if (pending_.size() - delivered_ > KeptBytes) {
        // What the page reader refuses anyway need not be held: the rest of the line goes.
        pending_.resize(delivered_ + KeptBytes);
        skippingLine_ = true;
      }
      if (atNul_) {
        end("line " + std::to_string(lines_ + 1) + " of " + name_ +
            " holds a NUL byte: it is no text of JSON lines; the rest is not read");
        break;
      }
      if (!atEnd_) {
        readMore();
        break;
      }
      if (pending_.size() == delivered_) {
        end("");
        break;
      }
    }
    const auto lineEnd = newline == std::string::npos ? pending_.size() : newline;
    const std::string_view line(pending_.data() + delivered_,
                                std::min(lineEnd - delivered_, KeptBytes));
    delivered_ = newline == std::string::npos ? lineEnd : lineEnd + 1;
    onLine_(++lines_, line);
  }
  inLoop_ = false;
}

void InputLines::readMore() {
  if (reading_) return;
  reading_ = true;
  // What was delivered makes room, so the buffer holds one line and one chunk at most.
  pending_.erase(0, delivered_);
  delivered_ = 0;
  input_.async_read_some(
      asio::buffer(chunk_), [this](const asio::error_code& error, std::size_t got) {
        reading_ = false;
        if (error == asio::error::operation_aborted || ended_) return;
        std::string_view arrived(chunk_.data(), got);
        // Past a NUL byte nothing is text: what comes before it is read, and there the input ends.
        if (const auto nul = arrived.find('\0'); nul != std::string_view::npos) {
          arrived = arrived.substr(0, nul);
          atNul_ = true;
        }
        if (skippingLine_) {
          const auto newline = arrived.find('\n');
          arrived.remove_prefix(newline == std::string_view::npos ? arrived.size() : newline);
          skippingLine_ = newline == std::string_view::npos;
        }
        pending_.append(arrived);
        if (error == asio::error::eof) {
          atEnd_ = true;
        } else if (error && !atNul_) {
          end("cannot read " + name_ + ": " + error.message());
          return;
        }
        deliver();
      });
}

}  // namespace wctp::cli
