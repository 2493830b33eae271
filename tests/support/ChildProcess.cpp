#include "support/ChildProcess.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace wctp::testing {

namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// In the child after fork: the options that shape its start.
void applyInChild(const ChildOptions& options, const std::map<std::string, std::string>& env) {
  if (options.cleanEnvironment) ::clearenv();
  for (const auto& [key, value] : env) ::setenv(key.c_str(), value.c_str(), 1);
  if (options.journalStream) {
    struct stat stream {};
    if (::fstat(2, &stream) == 0)
      ::setenv("JOURNAL_STREAM",
               (std::to_string(stream.st_dev) + ":" + std::to_string(stream.st_ino)).c_str(), 1);
  }
  if (options.umask) ::umask(*options.umask);
  if (options.user) {
    const gid_t group = *options.user;
    if (::setgroups(1, &group) != 0 || ::setgid(group) != 0 || ::setuid(*options.user) != 0)
      ::_exit(126);
  }
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env, const std::string& input,
                           const ChildOptions& options) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(options.journalStream ? err[1] : out[1], 1);
    ::dup2(err[1], 2);
    applyInChild(options, env);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Small inputs fit the pipe; the child reads them at its own pace.
  for (std::size_t written = 0; written < input.size();) {
    const auto n = ::write(in[1], input.data() + written, input.size() - written);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(in[1]);
  outFd_ = out[0];
  errFd_ = err[0];
}

ChildProcess::~ChildProcess() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
  closeFd(outFd_);
  closeFd(errFd_);
}

void ChildProcess::signal(int number) {
  if (!reaped_) ::kill(pid_, number);
}

void ChildProcess::drain(int timeoutMs) {
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  if (::poll(fds, 2, timeoutMs) <= 0) return;
  char buffer[65536];
  for (auto& fd : fds) {
    if (fd.fd < 0 || !(fd.revents & (POLLIN | POLLHUP))) continue;
    const auto n = ::read(fd.fd, buffer, sizeof buffer);
    auto& sink = fd.fd == outFd_ ? out_ : err_;
    if (n > 0) {
      sink.append(buffer, static_cast<std::size_t>(n));
    } else {
      closeFd(fd.fd == outFd_ ? outFd_ : errFd_);
    }
  }
}

bool ChildProcess::waitForOutput(const std::string& needle, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (out_.find(needle) != std::string::npos || err_.find(needle) != std::string::npos)
      return true;
    if (outFd_ < 0 && errFd_ < 0) return false;
    drain(50);
  }
  return false;
}

std::string ChildProcess::outputSoFar() {
  drain(0);
  return out_;
}

std::string ChildProcess::errorsSoFar() {
  drain(0);
  return err_;
}

ProcessResult ChildProcess::wait(std::chrono::milliseconds limit) {
  ProcessResult result;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (outFd_ >= 0 || errFd_ >= 0) {
    if (std::chrono::steady_clock::now() >= until) {
      result.timedOut = true;
      ::kill(pid_, SIGKILL);
      break;
    }
    drain(50);
  }
  if (!reaped_) {
    ::waitpid(pid_, &status_, 0);
    reaped_ = true;
  }
  drain(0);
  result.exitCode = WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  result.out = out_;
  result.err = err_;
  return result;
}

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, const std::string& input,
                         std::chrono::milliseconds limit, const ChildOptions& options) {
  ChildProcess child(program, args, env, input, options);
  return child.wait(limit);
}

}  // namespace wctp::testing
