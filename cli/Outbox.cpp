/*
 * Carries out the outbox verbs of the command line. outboxCommand reads the settings, picks the
 * file or connection string, opens the store and passes it to the verb's function; "run" branches
 * off before the store is opened here. The store's operations are asynchronous, so a command
 * drives the io_context itself until its answer has arrived and then prints it. Failures of the
 * store are mostly reported by leaveWith, which throws an OutboxExitStatus that outboxCommand
 * turns into its return value. Other exceptions, such as UsageError, pass on to the caller.
 */
#include "Outbox.h"

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "ExitStatus.h"
#include "OutboxOutput.h"
#include "PageLines.h"
#include "PollState.h"
#include "ServiceManager.h"
#include "Settings.h"
#include "wctp/Documents.h"
#include "wctp/Outbox.h"

namespace wctp::cli {

namespace {

using nlohmann::ordered_json;

/// The settings the outbox's commands read.
struct OutboxSettings {
  // A path or a connection string; empty lets outboxPath fall back to its default.
  std::string file;
  // One day, kept unless the setting holds a positive number.
  std::chrono::seconds timeToLive{86400};
  // Fills in for pages that bring no code of their own.
  Text authorizationCode;
};

OutboxSettings readSettings(const GlobalOptions& global) {
  LayeredSettings bag(settingsPath(global.settings), systemSettingsPath());
  // A property is a variant: a value held as another type than Text reads as empty instead of
  // throwing.
  const auto text = [&](const Setting& key) {
    const auto value = bag.ReadProperty(key.name, key.defaultValue);
    const auto* held = std::get_if<Text>(&value);
    return held ? *held : Text();
  };
  OutboxSettings settings;
  settings.file = text(programSettings::Outbox);
  settings.authorizationCode = text(settings::AuthorizationCode);
  const auto ttl = bag.ReadProperty(programSettings::OutboxTimeToLive.name,
                                    programSettings::OutboxTimeToLive.defaultValue);
  // Zero, a negative number or a value of another type leaves the default of 86400 seconds
  // standing.
  if (const auto* seconds = std::get_if<std::int32_t>(&ttl); seconds && *seconds > 0)
    settings.timeToLive = std::chrono::seconds(*seconds);
  return settings;
}

/// Runs io until the operation that start begins has completed; its outcome.
template <class Result, class Start>
std::pair<std::error_code, Result> await(asio::io_context& io, Start start) {
  // Serves as result and as flag: the loop below ends when the handler has filled it.
  std::optional<std::pair<std::error_code, Result>> outcome;
  // The handler refers to this function's local, which holds because the function does not return
  // before the handler has run. start therefore has to begin an operation that does call it, or
  // the loop never ends.
  start([&](std::error_code error, Result result) { outcome.emplace(error, std::move(result)); });
  while (!outcome) {
    // An io_context that has run out of work is stopped, and run_one would then return at once
    // without running anything; restart clears that state.
    io.restart();
    io.run_one();
  }
  return std::move(*outcome);
}

/// The hint for a failure to open the outbox, when there is one.
void hintFor(std::error_code error) {
  // Shared by openOutbox and leaveWith. Locked is absent here because each of them words that hint
  // itself.
  if (error == OutboxError::Damaged || error == OutboxError::Foreign)
    hint("it is left as it is; give another with --outbox FILE or the Outbox setting");
  if (error == OutboxError::NewerSchema)
    hint("use the newer wctp with this outbox; it is never downgraded");
  if (error == OutboxError::Unreachable)
    hint(
        "check the server, the connection string, and ~/.pgpass or PGPASSWORD for the "
        "password");
}

[[noreturn]] void leaveWith(const std::string& file, std::error_code error) {
  // The first argument is whatever the message should name: callers pass the outbox's path, or the
  // page's key when the failure concerns one page.
  status(file + ": " + error.message());
  hintFor(error);
  if (error == OutboxError::Locked)
    hint("another wctp (or sqlite3) holds the outbox; try again when it has finished");
  if (error == OutboxError::Full) hint("free some space; nothing was stored");
  // Unwinds to outboxCommand, which returns the status. Since this function never returns, callers
  // use their result after it without another branch.
  throw OutboxExitStatus{outboxExitStatus(error)};
}

/// The page of add: the options of send, the text or standard input.
Page pageOf(const OutboxAddOptions& add, const Text& authorizationCode) {
  const auto& send = add.send;
  if (!send.message.miscInfo.empty())
    throw UsageError("--misc-info is the sender's: outbox run takes it from the MiscInfo setting");
  Page page = Page::text(send.device, pageText(send.text),
                         PageFlags(static_cast<std::uint32_t>(send.flags.bits())));
  // Page::text has just made the content a TextContent, so this get finds the alternative it asks
  // for.
  std::get<TextContent>(page.content).choices = send.choices;
  page.messageId = send.msgid;
  page.transient = send.transient;
  // The kind follows transient, and requireDocument checks the controls against the same kind; the
  // two choices have to stay in step.
  page.controls = send.message.value(send.transient ? ExtrasKind::Client : ExtrasKind::Request);
  // A code given with the command wins over the one from the settings.
  if (page.controls.authorizationCode.empty()) page.controls.authorizationCode = authorizationCode;
  return page;
}

/// Throws UsageError when page cannot become a document (checked before it is stored).
void requireDocument(const Page& page) {
  if (page.device.empty()) throw UsageError("a page needs a device");
  try {
    // The library's Error becomes a UsageError, so add ends with it while add-many catches it and
    // fails just that line.
    CheckMessageOptions(page.controls, page.transient ? ExtrasKind::Client : ExtrasKind::Request);
  } catch (const Error& error) {
    throw UsageError(std::string("the page cannot be a WCTP document: ") + error.what());
  }
}

OutboxPage outboxPage(Page page, int ttl) {
  OutboxPage stored{std::move(page), {}, {}, {}};
  // Zero or less leaves the page without a time to live of its own; the outbox itself was opened
  // with one in its options.
  if (ttl > 0) stored.timeToLive = std::chrono::seconds(ttl);
  return stored;
}

int addCommand(const GlobalOptions& global, const OutboxAddOptions& add, Outbox& outbox,
               const OutboxSettings& settings, asio::io_context& io) {
  auto page = pageOf(add, settings.authorizationCode);
  // Checked before the enqueue, so a page that cannot become a document is never stored.
  requireDocument(page);
  // The page is moved inside the lambda, which is sound because await calls start once.
  auto [error, receipt] = await<OutboxReceipt>(
      io, [&](auto done) { outbox.async_enqueue(outboxPage(std::move(page), add.ttl), done); });
  if (error) leaveWith(outbox.options().path, error);
  // A page the store already had is reported as "Existing" and still counts as success.
  printLine(global.json, receipt.existing ? "Existing" : "Queued",
            {{"ID", receipt.id}, {"MsgID", receipt.messageId}});
  return exitstatus::Accepted;
}

int addManyCommand(const OutboxAddManyOptions& many, Outbox& outbox, const OutboxSettings& settings,
                   asio::io_context& io) {
  std::ifstream file;
  if (many.file != "-") {
    file.open(many.file);
    if (!file) {
      status("cannot read " + many.file);
      return exitstatus::SettingsOrFile;
    }
  }
  std::istream& in = many.file == "-" ? std::cin : file;
  // Enough pages in flight for the store to take large batches; never the whole file at once.
  constexpr std::size_t MostWaiting = 8192;
  // Pages handed to the store whose handler has not run yet. The handlers refer to this and other
  // locals, so the function must not return normally before the count is back to 0.
  std::size_t waiting = 0;
  bool allStored = true;
  std::error_code storeError;
  const auto result = [&](std::size_t line, const char* state, std::int64_t id,
                          const std::string& messageId, const std::string& problem) {
    // One JSON object for each input line reported. An id of 0 and an empty msgid are left out,
    // while "error" is present in both cases, null on success. A line that fails its checks is
    // printed at once and may overtake earlier ones still waiting in the store, so "line" is what
    // ties a result to its input.
    ordered_json out{{"line", line}, {"status", state}};
    if (id) out["id"] = id;
    if (!messageId.empty()) out["msgid"] = messageId;
    out["error"] = problem.empty() ? ordered_json(nullptr) : ordered_json(problem);
    // With the replace handler, bytes that are not valid UTF-8 become replacement characters; the
    // default handler would throw in the middle of the run.
    std::cout << journalPrefix(std::cout, problem.empty() ? Priority::Info : Priority::Error)
              << out.dump(-1, ' ', false, ordered_json::error_handler_t::replace) << '\n';
  };
  std::size_t number = 0;
  for (PageLine line; nextPageLine(in, number, line, many.message);) {
    if (line.page) {
      try {
        if (line.page->controls.authorizationCode.empty())
          line.page->controls.authorizationCode = settings.authorizationCode;
        requireDocument(*line.page);
      } catch (const UsageError& error) {
        // Dropping the page sends this line down the same path as one that arrived without a page:
        // reported as failed, and reading goes on.
        line.problem = error.what();
        line.page.reset();
      }
    }
    if (!line.page) {
      allStored = false;
      result(line.number, "failed", 0, {}, line.problem);
      continue;
    }
    ++waiting;
    // The line number is captured by value because line is filled anew for the next input line
    // before this handler may run.
    outbox.async_enqueue(
        outboxPage(std::move(*line.page), many.ttl),
        [&, number = line.number](std::error_code error, OutboxReceipt receipt) {
          --waiting;
          if (error) {
            allStored = false;
            // A conflict concerns one page. Another error is remembered, the latest replacing
            // earlier ones, and ends the command through leaveWith once the pages in flight are
            // reported.
            if (error.category() != outboxCategory() || error != OutboxError::Conflict)
              storeError = error;
          }
          result(number,
                 error              ? "failed"
                 : receipt.existing ? "existing"
                                    : "queued",
                 receipt.id, receipt.messageId, error ? error.message() : "");
        });
    while (waiting >= MostWaiting) io.run_one();
  }
  while (waiting > 0) io.run_one();
  std::cout.flush();
  if (storeError) leaveWith(outbox.options().path, storeError);
  // Reached without a store error: a single failed line is enough for Refused, even when the
  // others were queued.
  return allStored ? exitstatus::Accepted : exitstatus::Refused;
}

OutboxKey keyOf(const std::string& text) {
  // Up to 18 digits are taken as a numeric id, a length that fits 64 bits, so stoll cannot
  // overflow. "42" is id 42; "42a" or a run of 19 digits is looked up as text.
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos &&
      text.size() < 19)
    return OutboxKey::of(std::stoll(text));
  return OutboxKey::of(text);
}

/// A time given as YYYY-MM-DDTHH:MM:SS[Z] (UTC), or an age before now.
OutboxTime timeOf(const std::string& text, OutboxTime now) {
  std::tm fields{};
  int year = 0, month = 0;
  // Six fields must match for a time. "30d" stops after the first, since "d" is not the expected
  // "-", and so falls through to parseAge.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &year, &month, &fields.tm_mday,
                  &fields.tm_hour, &fields.tm_min, &fields.tm_sec) == 6) {
    // tm counts years from 1900 and months from 0: 2024-03 becomes 124 and 2. timegm then reads
    // the fields as UTC, where mktime would apply the local zone.
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    return OutboxClock::from_time_t(::timegm(&fields));
  }
  return now - parseAge("--since", text);
}

int listCommand(const GlobalOptions& global, const OutboxListOptions& options, Outbox& outbox,
                asio::io_context& io) {
  OutboxFilter filter;
  // Options left empty leave their part of the filter unset. Ages are counted back from the
  // outbox's own clock, not from a separate reading of the system's.
  if (!options.state.empty()) filter.state = outboxStateNamed(options.state);
  if (!options.since.empty()) filter.since = timeOf(options.since, outbox.now());
  filter.limit = static_cast<std::size_t>(options.limit);
  auto [error, entries] =
      await<std::vector<OutboxEntry>>(io, [&](auto done) { outbox.async_list(filter, done); });
  if (error) leaveWith(outbox.options().path, error);
  for (const auto& entry : entries) printEntry(global.json, entry, false);
  return exitstatus::Accepted;
}

int showCommand(const GlobalOptions& global, const OutboxKeyOptions& options, Outbox& outbox,
                asio::io_context& io) {
  auto [error, entry] =
      await<OutboxEntry>(io, [&](auto done) { outbox.async_find(keyOf(options.key), done); });
  // Names the key instead of the file, as the likely failure is a page that is not there; that
  // gives the status Refused.
  if (error) leaveWith(options.key, error);
  printEntry(global.json, entry, true);
  return exitstatus::Accepted;
}

int moveCommand(const GlobalOptions& global, const OutboxInvocation& invocation, Outbox& outbox,
                asio::io_context& io) {
  // Serves retry and cancel, which share their options type and output; outboxCommand sends just
  // these two verbs here, so anything but "retry" means cancel.
  const auto& key = std::get<OutboxKeyOptions>(invocation.options).key;
  const bool retry = invocation.verb == "retry";
  auto [error, entry] = await<OutboxEntry>(io, [&](auto done) {
    if (retry) {
      outbox.async_retry(keyOf(key), done);
    } else {
      outbox.async_cancel(keyOf(key), done);
    }
  });
  // Taken before the general failure because the explanation depends on the verb; the exit status
  // is the one leaveWith would give.
  if (error == OutboxError::WrongState) {
    status(key + ": " +
           (retry ? "only a refused, expired, failed or cancelled page is retried"
                  : "only a queued page is cancelled; this one is not queued"));
    return outboxExitStatus(error);
  }
  if (error) leaveWith(key, error);
  printLine(global.json, retry ? "Retried" : "Cancelled",
            {{"ID", entry.id},
             {"MsgID", entry.page.page.messageId},
             {"State", outboxStateName(entry.state)}});
  return exitstatus::Accepted;
}

int purgeCommand(const GlobalOptions& global, const OutboxPurgeOptions& options, Outbox& outbox,
                 asio::io_context& io) {
  // Parsed before the store is asked, so a malformed age throws with nothing removed. "30d" purges
  // with an age of 2592000 seconds.
  const auto age = parseAge("--older-than", options.olderThan);
  auto [error, removed] =
      await<std::int64_t>(io, [&](auto done) { outbox.async_purge(age, done); });
  if (error) leaveWith(outbox.options().path, error);
  printLine(global.json, "Purged", {{"Pages", removed}});
  return exitstatus::Accepted;
}

int migrateCommand(const GlobalOptions& global, Outbox& outbox, asio::io_context& io) {
  // Opening has migrated it: what is left is to say from which version.
  auto [error, schema] = await<OutboxSchema>(io, [&](auto done) { outbox.async_schema(done); });
  if (error) leaveWith(outbox.options().path, error);
  // found is the version met on opening and version the present one; when they are equal nothing
  // was migrated and the line says "Schema".
  printLine(global.json, schema.found == schema.version ? "Schema" : "Migrated",
            {{"Version", schema.version}, {"From", schema.found}});
  return exitstatus::Accepted;
}

int statsCommand(const GlobalOptions& global, Outbox& outbox, asio::io_context& io) {
  auto [error, stats] = await<OutboxStats>(io, [&](auto done) { outbox.async_stats(done); });
  if (error) leaveWith(outbox.options().path, error);
  ordered_json fields;
  // ordered_json keeps the order of insertion, so the states appear as stats.counts lists them.
  for (const auto& [state, count] : stats.counts) fields[outboxStateName(state)] = count;
  if (stats.oldestPending) {
    const auto age =
        std::chrono::duration_cast<std::chrono::milliseconds>(outbox.now() - *stats.oldestPending);
    // Milliseconds divided as a double keep the fraction: 1500 ms gives 1.5. With no page pending
    // the field is still there, as null.
    fields["OldestPendingSeconds"] = static_cast<double>(age.count()) / 1000;
  } else {
    fields["OldestPendingSeconds"] = nullptr;
  }
  fields["AttemptsLastMinute"] = stats.attemptsLastMinute;
  printLine(global.json, "Stats", fields);
  return exitstatus::Accepted;
}

}  // namespace

/// The outbox of the invocation, opened; its directory is made (mode 0700) when missing.
std::unique_ptr<Outbox> openOutbox(asio::io_context& io, const std::filesystem::path& file,
                                   std::chrono::seconds timeToLive,
                                   std::chrono::milliseconds unreachableAfter) {
  // A connection string is no path: without this test its text would be taken for one and
  // directories made from it.
  const bool database = isPostgresOutbox(file.string());
  std::error_code made;
  if (!database && file.has_parent_path() && !std::filesystem::exists(file.parent_path())) {
    std::filesystem::create_directories(file.parent_path(), made);
    // made holds an error, so "not made" means success. A directory that was there before keeps
    // its mode, and a failure to create one is left for the opening below to report.
    if (!made) ::chmod(file.parent_path().c_str(), 0700);
  }
  OutboxOptions options;
  options.path = file.string();
  options.timeToLive = timeToLive;
  options.unreachableAfter = unreachableAfter;
  options.report = [](const std::string& news) { status(news); };
  std::unique_ptr<Outbox> outbox;
  // The constructor reports failure by throwing; both kinds are turned into a message and an exit
  // status here, so callers get either an open outbox or an OutboxExitStatus.
  try {
    outbox = std::make_unique<Outbox>(io, options);
  } catch (const std::system_error& error) {
    status(error.what());
    hintFor(error.code());
    if (error.code() == OutboxError::Locked)
      hint("another process holds the outbox; try again when it has finished");
    throw OutboxExitStatus{outboxExitStatus(error.code())};
  } catch (const std::invalid_argument& error) {  // a connection string that cannot be used
    status(error.what());
    throw OutboxExitStatus{exitstatus::SettingsOrFile};
  }
  if (database) {
    // The database is reached and its schema is this program's before the command goes on.
    auto [error, schema] = await<OutboxSchema>(io, [&](auto done) { outbox->async_schema(done); });
    // A server that fails to answer ends the command here, before the verb's own operation is
    // begun.
    if (error) leaveWith(options.path, error);
    if (schema.found < schema.version)
      status("the outbox's schema was brought from version " + std::to_string(schema.found) +
             " to " + std::to_string(schema.version));
  }
  return outbox;
}

int outboxExitStatus(std::error_code error) {
  if (!error) return exitstatus::Accepted;
  // Has to precede the cast: an error number has its meaning within its category, and a system
  // error such as ENOENT could share its number with an unrelated OutboxError.
  if (error.category() != outboxCategory()) return exitstatus::SettingsOrFile;
  switch (static_cast<OutboxError>(error.value())) {
    case OutboxError::Conflict:
    case OutboxError::NotFound:
    case OutboxError::WrongState:
      return exitstatus::Refused;  // the outbox refused: fix the request
    case OutboxError::InvalidPage:
      return exitstatus::Usage;
    default:
      return exitstatus::SettingsOrFile;  // the outbox file
  }
}

std::filesystem::path outboxPath(const std::string& given, const std::string& setting) {
  // The command line comes before the setting, and the setting before outbox.db in the state
  // directory.
  if (!given.empty()) return given;  // a file, or a connection string as it stands
  if (!setting.empty()) return setting;
  return PollState::defaultDirectory() / "outbox.db";
}

std::chrono::seconds parseAge(const std::string& what, const std::string& text) {
  static const std::pair<char, std::int64_t> units[] = {
      {'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}, {'w', 7 * 86400}};
  // A number without a unit is in seconds.
  std::int64_t scale = 1;
  std::string digits = text;
  for (const auto& [unit, seconds] : units)
    if (!text.empty() && text.back() == unit) {
      scale = seconds;
      digits.pop_back();
    }
  // The limit applies to the number before scaling: even INT32_MAX weeks is about 1.3e15 seconds,
  // which fits the 64-bit product below. A bare "d" leaves no digits and is refused.
  const auto problem = numberProblem(digits, 0, INT32_MAX);
  if (digits.empty() || !problem.empty())
    throw UsageError(what + " takes an age such as 30d, 12h, 90m or 45s, not \"" + text + "\"");
  // "90m" arrives here as "90" with scale 60 and gives 5400 seconds.
  return std::chrono::seconds(std::stoll(digits) * scale);
}

int outboxCommand(const GlobalOptions& global, const OutboxInvocation& invocation) {
  try {
    const auto settings = readSettings(global);
    const auto file = outboxPath(invocation.file, settings.file);
    // Handled before an outbox is opened, as outboxRunCommand is given the path and time to live
    // instead of an open store.
    if (invocation.verb == "run")
      return outboxRunCommand(global, invocation, file, settings.timeToLive);
    // Declared before the outbox so that it is destroyed after it; the outbox is built on this
    // context.
    asio::io_context io;
    // A command of the shell waits a little for a database restarting, not a minute.
    const auto outbox = openOutbox(io, file, settings.timeToLive, std::chrono::seconds(10));
    // A variant whose alternative must match the verb, or std::get throws bad_variant_access.
    const auto& options = invocation.options;
    if (invocation.verb == "add")
      return addCommand(global, std::get<OutboxAddOptions>(options), *outbox, settings, io);
    if (invocation.verb == "add-many")
      return addManyCommand(std::get<OutboxAddManyOptions>(options), *outbox, settings, io);
    if (invocation.verb == "list")
      return listCommand(global, std::get<OutboxListOptions>(options), *outbox, io);
    if (invocation.verb == "show")
      return showCommand(global, std::get<OutboxKeyOptions>(options), *outbox, io);
    if (invocation.verb == "retry" || invocation.verb == "cancel")
      return moveCommand(global, invocation, *outbox, io);
    if (invocation.verb == "purge")
      return purgeCommand(global, std::get<OutboxPurgeOptions>(options), *outbox, io);
    if (invocation.verb == "migrate") return migrateCommand(global, *outbox, io);
    // Whatever verb matched none above ends up here, so a new verb needs its branch before this
    // line.
    return statsCommand(global, *outbox, io);
  } catch (const OutboxExitStatus& exit) {
    return exit.status;
  }
}

}  // namespace wctp::cli
