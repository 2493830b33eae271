/*
 * Lets the program act as a systemd service while it runs unchanged elsewhere: it reads the
 * variables a unit gets, marks output lines with syslog priorities and reports state to the
 * service manager. writeLine takes its prefix from journalPrefix, which asks underJournal whether
 * the stream is the journal's; that answer is fixed at first use. Reports go through a function
 * pointer looked up in libsystemd once per process.
 */
#include "ServiceManager.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>

#include <charconv>
#include <cstdlib>
#include <iostream>

#include "Session.h"

#ifndef WCTP_SYSTEMD_SONAME
#define WCTP_SYSTEMD_SONAME "libsystemd.so.0"
#endif

namespace wctp::cli {

std::filesystem::path serviceDirectory(const char* variable) {
  // An empty variable counts as unset. "/var/lib/a:/var/lib/b" gives "/var/lib/a"; without a
  // colon, find gives npos and substr keeps the whole text.
  const char* list = std::getenv(variable);
  if (!list || !*list) return {};
  const std::string_view directories(list);
  return std::filesystem::path(directories.substr(0, directories.find(':')));
}

namespace {

// $JOURNAL_STREAM is "DEVICE:INODE" of the stream the journal reads.
bool isJournalStream(int fd) {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (!stream) return false;
  const std::string_view text(stream);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long device = 0, inode = 0;
  const auto end = text.data() + text.size();
  const auto parsedDevice = std::from_chars(text.data(), text.data() + colon, device);
  const auto parsedInode = std::from_chars(text.data() + colon + 1, end, inode);
  // Each number must use up its whole part, so "8:12x" and ":12" match nothing.
  if (parsedDevice.ec != std::errc() || parsedDevice.ptr != text.data() + colon ||
      parsedInode.ec != std::errc() || parsedInode.ptr != end)
    return false;
  // The variable alone proves nothing: a descriptor redirected to a file has another device and
  // inode.
  struct stat status {};
  return ::fstat(fd, &status) == 0 && status.st_dev == device && status.st_ino == inode;
}

bool underJournal(const std::ostream& to) {
  // Decided once: the streams of a process do not move.
  static const bool output = isJournalStream(1);
  static const bool errors = isJournalStream(2);
  if (&to == &std::cout) return output;
  if (&to == &std::cerr || &to == &std::clog) return errors;
  return false;
}

}  // namespace

std::string_view journalPrefix(const std::ostream& to, Priority priority) {
  static constexpr std::string_view Prefixes[] = {"<0>", "<1>", "<2>", "<3>",
                                                  "<4>", "<5>", "<6>", "<7>"};
  return underJournal(to) ? Prefixes[static_cast<int>(priority)] : std::string_view();
}

void writeLine(std::ostream& to, Priority priority, std::string_view text) {
  const auto prefix = journalPrefix(to, priority);
  // Runs at least once, so an empty text still writes a line; "a\n" writes two.
  for (bool more = true; more;) {
    const auto end = text.find('\n');
    more = end != std::string_view::npos;
    to << prefix << text.substr(0, end) << '\n';
    if (more) text.remove_prefix(end + 1);
  }
  to.flush();
}

namespace {

using Notify = decltype(&::sd_notify);

// libsystemd is opened only inside a unit that waits to be told, so every other run of the
// program spares the loading of it and of the libraries it needs.
Notify loadNotify() {
  // The library is never closed, as the pointer returned leads into it.
  void* library = ::dlopen(WCTP_SYSTEMD_SONAME, RTLD_NOW | RTLD_LOCAL);
  const auto notify = library ? reinterpret_cast<Notify>(::dlsym(library, "sd_notify")) : nullptr;
  if (!notify)
    status("warning: the service manager cannot be told that wctp is ready: " WCTP_SYSTEMD_SONAME
           " cannot be loaded",
           Priority::Warning);
  return notify;
}

}  // namespace

void notifyServiceManager(const std::string& state) {
  if (!std::getenv("NOTIFY_SOCKET")) return;
  // A failed load is remembered too, so its warning comes once.
  static const Notify notify = loadNotify();
  if (notify) notify(0, state.c_str());
}

}  // namespace wctp::cli
