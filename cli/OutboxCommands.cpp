// The command line of `wctp outbox`: its subcommands and their options.
#include <CLI/CLI.hpp>

#include "Outbox.h"
#include "Settings.h"

namespace wctp::cli {

namespace {

const std::vector<std::string> StateNames = {
    "queued",    "sending",        "accepted",  "refused", "expired",
    "cancelled", "carrier-queued", "delivered", "read",    "failed"};

}  // namespace

void addOutboxCommands(CLI::App& outbox, OutboxCommandLine& line, const SharedOptionSetUp& shared,
                       std::function<void()> chosen) {
  outbox.require_subcommand(1);
  outbox.fallthrough();
  auto& into = line.invocation;
  outbox.add_option("--outbox", into.file,
                    "the outbox file (default: the Outbox setting, else "
                    "$XDG_STATE_HOME/wctp/outbox.db)");
  // Each subcommand keeps its options in a value of its own, copied into the invocation when
  // it is the one chosen.
  auto& add = line.add;
  auto& many = line.many;
  auto& run = line.run;
  auto& list = line.list;
  auto& key = line.key;
  auto& purge = line.purge;
  const auto choose = [&into, chosen](const char* verb, auto* options) {
    return [&into, chosen, verb, options] {
      into.verb = verb;
      into.options = *options;
      chosen();
    };
  };

  auto* addCmd = outbox.add_subcommand(
      "add", "hand a page over to the outbox: printed and done once it is on disk");
  shared.send(*addCmd, add.send);
  addCmd->add_option("--ttl", add.ttl, "seconds it may wait for a gateway (OutboxTimeToLive)")
      ->check(CLI::Range(1, INT32_MAX));
  addCmd->callback(choose("add", &add));

  auto* manyCmd = outbox.add_subcommand(
      "add-many", "hand over the pages of a file of JSON lines (as send-many reads them)");
  manyCmd->add_option("FILE", many.file, "one page a line, or - for standard input")->required();
  shared.message(*manyCmd, many.message);
  manyCmd->add_option("--ttl", many.ttl, "seconds they may wait for a gateway")
      ->check(CLI::Range(1, INT32_MAX));
  manyCmd->callback(choose("add-many", &many));

  auto* runCmd = outbox.add_subcommand(
      "run", "send the queued pages, retry, and follow them to their outcome");
  runCmd->add_option("--parallel", run.parallel, "requests in flight (default 8)")
      ->check(CLI::Range(1, 1000));
  runCmd->add_option("--rate", run.rate, "at most this many pages a second (default: no limit)")
      ->check(CLI::Range(0, 1000000));
  runCmd->add_flag("--serve", run.serve, "receive the gateway's notices on the embedded server");
  runCmd->add_option("--port", run.port, "TCP port of the server (default: ServerPort)")
      ->check(CLI::Range(0, 65535));
  runCmd->add_option("--max-servers", run.maxServers, "connection slots of the server")
      ->check(CLI::Range(0, 32767));
  runCmd->add_option("--bind", run.bind, "address the server listens on");
  runCmd->add_flag("--poll", run.poll, "poll the gateway for its notices");
  runCmd->add_option("--poller-id", run.pollerId, "poller identity for this run");
  runCmd->add_option("--password-file", run.passwordFile,
                     "file whose first line is the poller's password");
  runCmd->add_option("--interval", run.interval, "longest wait between polls, in seconds")
      ->check(CLI::Range(1, 86400));
  runCmd->add_option("--query-interval", run.queryInterval,
                     "seconds between queries of a transient page (default 60)")
      ->check(CLI::Range(1, 86400));
  runCmd->add_flag("--drain", run.drain, "end once no page is queued or being sent");
  runCmd->callback(choose("run", &run));

  auto* listCmd = outbox.add_subcommand("list", "the pages, oldest first, one line each");
  listCmd->add_option("--state", list.state, "only pages in this state")
      ->check(CLI::IsMember(StateNames));
  listCmd->add_option("--since", list.since,
                      "only pages made since: YYYY-MM-DDTHH:MM:SSZ, or an age such as 2h");
  listCmd->add_option("--limit", list.limit, "at most this many (default 1000)")
      ->check(CLI::Range(1, INT32_MAX));
  listCmd->callback(choose("list", &list));

  const std::pair<const char*, const char*> keyCommands[] = {
      {"show", "a page with every attempt and notice"},
      {"retry", "queue a refused, expired, failed or cancelled page again"},
      {"cancel", "cancel a page still queued"}};
  for (const auto& [name, description] : keyCommands) {
    auto* cmd = outbox.add_subcommand(name, description);
    cmd->add_option("KEY", key.key, "the page: its id, message identifier or tracking number")
        ->required();
    cmd->callback(choose(name, &key));
  }

  auto* purgeCmd =
      outbox.add_subcommand("purge", "remove the pages with an outcome older than an age");
  purgeCmd->add_option("--older-than", purge.olderThan, "the age: 30d, 12h, 90m, 45s")
      ->required();
  purgeCmd->callback(choose("purge", &purge));

  outbox.add_subcommand("stats", "pages per state, the oldest waiting, attempts a minute")
      ->callback([&into, chosen] {
        into.verb = "stats";
        into.options = OutboxStatsOptions{};
        chosen();
      });
}

}  // namespace wctp::cli
