// The command line of `wctp outbox`: its subcommands and their options.
#include <CLI/CLI.hpp>
#include <algorithm>

#include "Outbox.h"
#include "Settings.h"

namespace wctp::cli {

namespace {

// The words --state accepts. CLI::IsMember turns down any other spelling, case included, while the
// line is parsed, so a state left out here could not be asked for.
const std::vector<std::string> StateNames = {"queued",  "sending",   "accepted",       "refused",
                                             "expired", "cancelled", "carrier-queued", "delivered",
                                             "read",    "failed"};

/// Sets up the options of the subcommands, each filling its own value in line; the callback of
/// the one given copies it into line.invocation.
class OutboxParser {
 public:
  // Keeps a reference to line but copies shared and takes over chosen, so only line has to outlive
  // the parser.
  OutboxParser(OutboxCommandLine& line, const SharedOptionSetUp& shared,
               std::function<void()> chosen)
      : line_(line), shared_(shared), chosen_(std::move(chosen)) {}

  // A row of the table of subcommands. The method is a pointer to member, so that one method can
  // serve several names, as keyed does for show, retry and cancel.
  struct Entry {
    const char* name;
    const char* description;
    void (OutboxParser::*setUp)(CLI::App&);
  };
  static const Entry Commands[];

  // The shared options write into line_.add.send and --ttl beside them. The range is checked only
  // on a value that was typed: without --ttl the field keeps its -1, which nobody can type because
  // the range starts at 1.
  void add(CLI::App& cmd) {
    shared_.send(cmd, line_.add.send);
    cmd.add_option("--ttl", line_.add.ttl, "seconds it may wait for a gateway (OutboxTimeToLive)")
        ->check(CLI::Range(1, INT32_MAX));
    choose(cmd, "add", line_.add);
  }

  void addMany(CLI::App& cmd) {
    auto& many = line_.many;
    cmd.add_option("FILE", many.file, "one page a line, or - for standard input")->required();
    shared_.message(cmd, many.message);
    cmd.add_option("--ttl", many.ttl, "seconds they may wait for a gateway")
        ->check(CLI::Range(1, INT32_MAX));
    choose(cmd, "add-many", many);
  }

  // An option not given leaves the initial value in OutboxRunOptions, which OutboxRun reads as
  // "take the setting" or "keep the default". The ranges keep those markers from being typed:
  // --port -1 and --lease 0 are refused. --port 0 and --max-servers 0 pass, and count as given,
  // since OutboxRun tests for >= 0.
  void run(CLI::App& cmd) {
    auto& run = line_.run;
    cmd.add_option("--parallel", run.parallel, "requests in flight (default 8)")
        ->check(CLI::Range(1, 1000));
    cmd.add_option("--rate", run.rate, "at most this many pages a second (default: no limit)")
        ->check(CLI::Range(0, 1000000));
    cmd.add_flag("--serve", run.serve, "receive the gateway's notices on the embedded server");
    cmd.add_option("--port", run.port, "TCP port of the server (default: ServerPort)")
        ->check(CLI::Range(0, 65535));
    // The upper bound is the largest std::int16_t, the type OutboxRun casts the number to; a wider
    // range would let the cast change the value.
    cmd.add_option("--max-servers", run.maxServers, "connection slots of the server")
        ->check(CLI::Range(0, 32767));
    cmd.add_option("--bind", run.bind, "address the server listens on");
    cmd.add_flag("--poll", run.poll, "poll the gateway for its notices");
    cmd.add_option("--poller-id", run.pollerId, "poller identity for this run");
    cmd.add_option("--password-file", run.passwordFile,
                   "file whose first line is the poller's password");
    cmd.add_option("--interval", run.interval, "longest wait between polls, in seconds")
        ->check(CLI::Range(1, 86400));
    cmd.add_option("--query-interval", run.queryInterval,
                   "seconds between queries of a transient page (default 60)")
        ->check(CLI::Range(1, 86400));
    cmd.add_flag("--drain", run.drain, "end once no page is queued or being sent");
    cmd.add_option("--lease", run.lease,
                   "seconds a page is held by this worker before another may take it over "
                   "(default: the request time limit and 30)")
        ->check(CLI::Range(1, 86400));
    choose(cmd, "run", run);
  }

  void list(CLI::App& cmd) {
    auto& list = line_.list;
    cmd.add_option("--state", list.state, "only pages in this state")
        ->check(CLI::IsMember(StateNames));
    // Stored as text with no check here, so a malformed time or age gets through the parsing.
    cmd.add_option("--since", list.since,
                   "only pages made since: YYYY-MM-DDTHH:MM:SSZ, or an age such as 2h");
    cmd.add_option("--limit", list.limit, "at most this many (default 1000)")
        ->check(CLI::Range(1, INT32_MAX));
    choose(cmd, "list", list);
  }

  // The verb is the name the subcommand was registered under, so renaming an entry of Commands
  // also changes the verb that reaches the invocation. The three commands share line_.key, which
  // is enough because just one subcommand is accepted on a line.
  void keyed(CLI::App& cmd) {
    cmd.add_option("KEY", line_.key.key, "the page: its id, message identifier or tracking number")
        ->required();
    choose(cmd, cmd.get_name(), line_.key);
  }

  void purge(CLI::App& cmd) {
    cmd.add_option("--older-than", line_.purge.olderThan, "the age: 30d, 12h, 90m, 45s")
        ->required();
    choose(cmd, "purge", line_.purge);
  }

  void stats(CLI::App& cmd) {
    // Static because choose keeps a reference to it that is read after this method has returned.
    static const OutboxStatsOptions none;
    choose(cmd, "stats", none);
  }

  void migrate(CLI::App& cmd) {
    static const OutboxMigrateOptions none;
    choose(cmd, "migrate", none);
  }

 private:
  // Registers what happens once cmd has been parsed. The options are captured by reference, since
  // at this point they still hold their defaults: for "list --limit 5" the limit is 1000 now and 5
  // when the callback copies it. The callback also captures this, so the parser must outlive the
  // command line.
  template <class Options>
  void choose(CLI::App& cmd, std::string verb, const Options& options) {
    cmd.callback([this, verb = std::move(verb), &options] {
      line_.invocation.verb = verb;
      // The type of options picks the alternative of the variant, which works because each option
      // type is listed there once.
      line_.invocation.options = options;
      // Comes last, as chosen_ may rely on a complete invocation.
      chosen_();
    });
  }

  OutboxCommandLine& line_;
  SharedOptionSetUp shared_;
  std::function<void()> chosen_;
};

// In the order help lists them.
const OutboxParser::Entry OutboxParser::Commands[] = {
    {"add", "hand a page over to the outbox: printed and done once it is on disk",
     &OutboxParser::add},
    {"add-many", "hand over the pages of a file of JSON lines (as send-many reads them)",
     &OutboxParser::addMany},
    {"run", "send the queued pages, retry, and follow them to their outcome", &OutboxParser::run},
    {"list", "the pages, oldest first, one line each", &OutboxParser::list},
    {"show", "a page with every attempt and notice", &OutboxParser::keyed},
    {"retry", "queue a refused, expired, failed or cancelled page again", &OutboxParser::keyed},
    {"cancel", "cancel a page still queued", &OutboxParser::keyed},
    {"purge", "remove the pages with an outcome older than an age", &OutboxParser::purge},
    {"stats", "pages per state, the oldest waiting, attempts a minute", &OutboxParser::stats},
    {"migrate", "bring the outbox's schema up to this program's version, and show it",
     &OutboxParser::migrate},
};

}  // namespace

void addOutboxCommands(CLI::App& outbox, OutboxCommandLine& line, const SharedOptionSetUp& shared,
                       const std::vector<std::string>& words, std::function<void()> chosen) {
  outbox.require_subcommand(1);
  // Subcommands inherit this when they are created, so it has to come before the loop. It lets
  // --outbox stand after the verb too, as in "outbox list --outbox FILE".
  outbox.fallthrough();
  outbox.add_option("--outbox", line.invocation.file,
                    "the outbox file, or a PostgreSQL database (postgresql://..., or libpq's "
                    "key=value words; the password from ~/.pgpass or PGPASSWORD) (default: the "
                    "Outbox setting, else $XDG_STATE_HOME/wctp/outbox.db)");
  // The parser lives as long as the callbacks: as long as the program's command line.
  auto parser = std::make_shared<OutboxParser>(line, shared, std::move(chosen));
  // Each entry is registered with its name and description, so help lists it even when its options
  // are not set up. A word that equals a name by chance, such as a file called "list", only sets
  // up one subcommand more.
  for (const auto& [name, description, setUp] : OutboxParser::Commands) {
    auto* cmd = outbox.add_subcommand(name, description);
    // Only a subcommand named on the line is set up in full, as the program's commands are.
    if (std::find(words.begin(), words.end(), name) != words.end()) ((*parser).*setUp)(*cmd);
  }
  // The empty callback exists to hold the shared pointer. The callbacks made by choose capture a
  // plain this, and without this owner the parser would be destroyed on return, before parsing
  // runs them.
  outbox.callback([parser] {});
}

}  // namespace wctp::cli
