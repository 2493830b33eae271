#include "InputFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "Settings.h"

namespace wctp::cli {

namespace {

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
    const auto length = (newline == std::string::npos ? pending_.size() : newline) - delivered_;
    if (length > MaxInputBytes) {
      end("line " + std::to_string(lines_ + 1) + " of " + name_ + " is longer than " +
          sizeLimitText() + "; the rest is not read");
      break;
    }
    if (newline == std::string::npos && !atEnd_) {
      readMore();
      break;
    }
    if (newline == std::string::npos && length == 0) {
      end("");
      break;
    }
    const std::string_view line(pending_.data() + delivered_, length);
    delivered_ += length + (newline == std::string::npos ? 0 : 1);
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
  input_.async_read_some(asio::buffer(chunk_),
                         [this](const asio::error_code& error, std::size_t got) {
                           reading_ = false;
                           if (error == asio::error::operation_aborted || ended_) return;
                           pending_.append(chunk_.data(), got);
                           if (error == asio::error::eof) {
                             atEnd_ = true;
                           } else if (error) {
                             end("cannot read " + name_ + ": " + error.message());
                             return;
                           }
                           deliver();
                         });
}

}  // namespace wctp::cli
