// Runs a program as a child process with its output captured, bounded in time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace wctp::testing {

struct ProcessResult {
  int exitCode = -1;  ///< the exit status, or 128 + signal
  std::string out, err;
  bool timedOut = false;
};

/// How a child starts, beyond its program, arguments, environment and input.
struct ChildOptions {
  bool cleanEnvironment = false;  ///< its environment is env alone, nothing inherited
  /// Standard output and error are one pipe, which $JOURNAL_STREAM names by device and inode as
  /// systemd names the journal's stream; all of it is collected as the errors.
  bool journalStream = false;
  std::optional<uid_t> user;  ///< runs as this user, and as a group of the same number
  std::optional<mode_t> umask;
};

/// A running child whose standard output and error are collected.
class ChildProcess {
 public:
  /// Starts program with args; env entries are added to the environment; input is written to its
  /// standard input, which is then closed.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {}, const std::string& input = "",
               const ChildOptions& options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  /// Sends signal to the child.
  void signal(int signal);
  /// Waits for the child to end (killing it after limit) and returns what it did.
  ProcessResult wait(std::chrono::milliseconds limit);
  /// Waits until the standard output or error holds needle; false after limit.
  bool waitForOutput(const std::string& needle, std::chrono::milliseconds limit);
  /// What the child has written to its standard output so far.
  std::string outputSoFar();
  std::string errorsSoFar();

 private:
  void drain(int timeoutMs);

  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  std::string out_, err_;
  bool reaped_ = false;
  int status_ = 0;
};

/// Runs the program to its end (at most limit) and returns what it did.
ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env = {},
                         const std::string& input = "",
                         std::chrono::milliseconds limit = std::chrono::seconds(60),
                         const ChildOptions& options = {});

}  // namespace wctp::testing
