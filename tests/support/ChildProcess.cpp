/*
 * Starts a program with its standard streams on pipes, feeds it its input and gathers what it
 * writes until it ends or its time is up. The constructor forks and executes the program; from
 * then on all reading goes through drain, which appends to out_ and err_ and sets a descriptor to
 * -1 at its end of file. wait drains until both are -1 or the limit passes, then reaps the child.
 * Once reaped_ is set, signal and the destructor leave the pid alone, since the system may give it
 * to another process.
 */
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
#include <vector>

namespace wctp::testing {

namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The environment of the child: this process's (unless a clean one is asked for) with env over
// it, and the journal stream named by the device and inode of the pipe that stands for it.
std::vector<std::string> childEnvironment(const std::map<std::string, std::string>& env,
                                          const ChildOptions& options, int journalFd) {
  std::map<std::string, std::string> all;
  if (!options.cleanEnvironment)
    for (char** entry = environ; *entry; ++entry) {
      const std::string assignment(*entry);
      // Only the first '=' divides name from value, so "A=b=c" gives A the value "b=c".
      const auto equals = assignment.find('=');
      if (equals != std::string::npos)
        all[assignment.substr(0, equals)] = assignment.substr(equals + 1);
    }
  // Coming after the inherited entries, env wins where both have a name, and the map keeps each
  // name single.
  for (const auto& [key, value] : env) all[key] = value;
  struct stat stream {};
  if (options.journalStream && ::fstat(journalFd, &stream) == 0)
    all["JOURNAL_STREAM"] = std::to_string(stream.st_dev) + ":" + std::to_string(stream.st_ino);
  std::vector<std::string> assignments;
  for (const auto& [key, value] : all) assignments.push_back(key + "=" + value);
  return assignments;
}

// The pointers lead into the strings themselves, so texts must stay alive and unchanged until
// execve; the null at the end is how execve finds the end of the list.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env, const std::string& input,
                           const ChildOptions& options) {
  int in[2], out[2], err[2];
  // The descriptors dup2 makes do not inherit O_CLOEXEC, so the program keeps only 0, 1 and 2.
  // Were in[1] to stay open in it, its standard input would never end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  // Everything the child needs is made before the fork: another thread of this process (a
  // loopback gateway's) may hold the allocator's lock at that moment, so the child allocates
  // nothing and makes only system calls until it runs the program.
  std::vector<std::string> words = {program};
  words.insert(words.end(), args.begin(), args.end());
  auto argv = pointersTo(words);
  auto assignments = childEnvironment(env, options, err[1]);
  auto envp = pointersTo(assignments);
  const gid_t group = options.user.value_or(0);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(options.journalStream ? err[1] : out[1], 1);
    ::dup2(err[1], 2);
    if (options.umask) ::umask(*options.umask);
    // The groups change while the process still has the right to do so; setuid comes last because
    // it gives that right up.
    if (options.user &&
        (::setgroups(1, &group) != 0 || ::setgid(group) != 0 || ::setuid(*options.user) != 0))
      ::_exit(126);
    ::execve(program.c_str(), argv.data(), envp.data());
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
  // With journalStream nothing holds the write end of out once the program runs, so outFd_ soon
  // reads as ended and all text arrives through errFd_.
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
  // poll passes over a descriptor of -1 and leaves its revents 0, so an ended stream is skipped
  // below.
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  if (::poll(fds, 2, timeoutMs) <= 0) return;
  char buffer[65536];
  for (auto& fd : fds) {
    // POLLHUP alone must lead to a read too: it returns 0, which closes the descriptor and lets
    // the loop in wait finish.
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
    // Both streams have ended and the text was just searched, so needle can no longer come.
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
  // This waits for the streams to end, not for the child to exit: a descendant holding them open
  // keeps it going until limit.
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
  // A child ended by SIGKILL (9) gives 137.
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
