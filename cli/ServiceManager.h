// What systemd hands a service: its directories, the journal as standard output and error, and
// the socket on which it says that it is ready. Outside a unit none of it is there, and each
// function leaves the program as it is.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

namespace wctp::cli {

/// The first directory of a list systemd gives in variable (STATE_DIRECTORY,
/// CONFIGURATION_DIRECTORY, CREDENTIALS_DIRECTORY); empty when it is not set.
std::filesystem::path serviceDirectory(const char* variable);

/// Priorities of syslog(3), which the journal reads from a "<N>" at the start of a line.
enum class Priority { Error = 3, Warning = 4, Notice = 5, Info = 6, Debug = 7 };

/// "<N>" when to is standard output or error and that stream is the journal's stream of this
/// service ($JOURNAL_STREAM names its device and inode); empty otherwise.
std::string_view journalPrefix(const std::ostream& to, Priority priority);
/// Writes text and a line end to to, then flushes; under the journal each of its lines, an empty
/// one too, starts with the prefix of priority.
void writeLine(std::ostream& to, Priority priority, std::string_view text);

/// Tells the service manager ($NOTIFY_SOCKET) the state of the service, in sd_notify(3)'s words
/// ("READY=1\nSTATUS=..."). Nothing happens outside a unit of Type=notify; a failure to tell is
/// not the program's: it carries on.
void notifyServiceManager(const std::string& state);

}  // namespace wctp::cli
