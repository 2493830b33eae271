// wctp poll and config across restarts, kills and races: nothing lost, nothing shown twice.
#include <gmock/gmock.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "support/CliFixture.h"
#include "support/DeepJson.h"
#include "support/LoopbackGateway.h"

namespace wctp::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

/// A gateway's store of messages 1..count for one poller: each poll is answered with the oldest
/// message not yet acknowledged, and every acknowledgement is logged in order.
class MessageStore {
 public:
  explicit MessageStore(int count) : count_(count) {}

  /// Serves the store on gateway.
  void serveOn(LoopbackGateway& gateway) {
    // The handler keeps a pointer to this store, so the store has to exist for as long as the
    // gateway may still answer polls.
    gateway.respondWith([this](const LoopbackRequest& request) { return answer(request); });
  }

  // Returns a copy made under the lock, so a test can go through it while the gateway goes on
  // answering. An acknowledgement sent twice appears twice.
  std::vector<std::string> acknowledgements() const {
    const std::lock_guard lock(mutex_);
    return log_;
  }
  // Counts distinct numbers, unlike the log: acknowledgements 1, 1, 2 give 2 here and three
  // entries there. A repeated acknowledgement therefore cannot make waitForAll finish early.
  std::size_t acknowledgedCount() const {
    const std::lock_guard lock(mutex_);
    return acknowledged_.size();
  }
  /// Waits until every message has been acknowledged; false after limit.
  bool waitForAll(std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    // The count is tested before the deadline, so a store that is already complete gives true even
    // with a limit of zero.
    while (acknowledgedCount() < static_cast<std::size_t>(count_)) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

 private:
  LoopbackResponse answer(const LoopbackRequest& request) {
    // One lock covers both recording the acknowledgement and choosing the answer, so a concurrent
    // reader sees the state before or after a whole request.
    const std::lock_guard lock(mutex_);
    static const std::regex ack("sequenceNo = \"([^\"]*)\"");
    // The acknowledgement is taken in before the next message is chosen, so one request does both:
    // with count 3, a first poll gets message 1, and a poll carrying "1" is answered with message
    // 2. A poll without the attribute changes nothing and gets the same message as before.
    if (std::smatch match; std::regex_search(request.body, match, ack)) {
      log_.push_back(match[1]);
      // The log holds the text as it was sent, the set its number. The text has to begin with a
      // number, because stoi throws otherwise.
      acknowledged_.insert(std::stoi(match[1]));
    }
    // The lowest unacknowledged number wins, so a message goes out again on every poll until its
    // acknowledgement arrives. That redelivery is what lets a poller that was killed get its
    // message back.
    for (int n = 1; n <= count_; ++n)
      if (!acknowledged_.contains(n)) return LoopbackResponse::withBody(polledMessage(n));
    return LoopbackResponse::withBody(NoMessages);
  }

  // Constant after construction, which is why waitForAll may read it without the lock.
  const int count_;
  // Guards log_ and acknowledged_; mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> log_;
  std::set<int> acknowledged_;
};

/// How often each message number appears among the printed events.
std::map<int, int> printedMessages(const std::string& out) {
  std::map<int, int> seen;
  // The dot does not match a line end, so a match stays within one printed line. The closing quote
  // belongs to the pattern, so an event cut off before it by a kill is not counted as printed.
  static const std::regex line("NewMsg .*Msg=\"message ([0-9]+)\"");
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
    ++seen[std::stoi((*it)[1])];
  // A number that was not printed has no key here, so callers test count or contains before at,
  // which would throw.
  return seen;
}

// Pollers started through poll() share the identity "me", and against the same gateway address
// they share one state file. That is how a later run in a test takes up what an earlier one left.
class DurabilityTest : public CliFixture {
 protected:
  std::vector<std::string> poll(const LoopbackGateway& gateway,
                                std::vector<std::string> options = {}) const {
    // The URL is a global option and stands before the command; the extra options go after the
    // command's own. Without --count among them the poller runs until it is signalled, so such a
    // run needs start() and a signal rather than a plain wait for its end.
    std::vector<std::string> args = {"--url", gateway.url(), "poll", "--poller-id",
                                     "me",    "--interval",  "1"};
    args.insert(args.end(), options.begin(), options.end());
    return args;
  }
  std::filesystem::path stateDirectory() const { return home_ / ".local" / "state" / "wctp"; }
  /// The state files in the state directory (without lock files and damaged ones).
  std::vector<std::filesystem::path> stateFiles() const {
    // The directory must exist, since directory_iterator throws otherwise: call this after a
    // poller has saved its state.
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(stateDirectory()))
      if (entry.path().extension() == ".json") found.push_back(entry.path());
    return found;
  }

  /// Stops the poller with signal at random points times over, restarting it each time, then lets
  /// one run poll until the store is empty. Returns everything printed.
  std::string interruptRepeatedly(LoopbackGateway& gateway, const MessageStore& store, int signal,
                                  int times) {
    // The fixed seed repeats the same delays in every run of the test, and adding the signal
    // number gives SIGKILL and SIGTERM a series each.
    std::mt19937 random(20261223u + static_cast<unsigned>(signal));
    std::uniform_int_distribution<int> delayMs(0, 3000);
    std::string printed;
    // The 40 is the size of the store both callers set up and has to change with it. Once
    // everything is acknowledged there is nothing left to interrupt, so fewer than the given
    // number of stops may happen.
    for (int i = 0; i < times && store.acknowledgedCount() < 40; ++i) {
      const auto child = start(poll(gateway));
      // From the moment it polls: before, there is nothing to lose.
      EXPECT_TRUE(child->waitForOutput("polling", 20s)) << child->errorsSoFar();
      // Up to three seconds against a poll interval of 1, so the signal can fall within a poll,
      // while printing, while saving or between polls.
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
      child->signal(signal);
      const auto result = child->wait(20s);
      EXPECT_FALSE(result.timedOut);
      // A process ended by SIGKILL has no orderly exit to check; any other signal must lead to a
      // clean one.
      if (signal != SIGKILL) {
        EXPECT_EQ(result.exitCode, 0) << result.err;
      }
      // The output of all runs is joined, so a message printed once by each of two runs counts as
      // two.
      printed += result.out;
    }
    const auto last = start(poll(gateway));
    // Waits for acknowledgements, not for output: the last message is acknowledged by a poll after
    // the one that brought it, so stopping at its print would be too early.
    EXPECT_TRUE(store.waitForAll(90s)) << last->errorsSoFar();
    last->signal(SIGTERM);
    const auto result = last->wait(20s);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return printed + result.out;
  }
};

TEST_F(DurabilityTest, CountPrintsExactlyThatManyAndLeavesTheNextMessageForTheNextRun) {
  LoopbackGateway gateway;
  MessageStore store(3);
  store.serveOn(gateway);
  // The run does not end at the print: it polls once more to acknowledge message 1, and the store
  // answers that poll with message 2, which exceeds the count.
  auto first = wctp(poll(gateway, {"--count", "1"}));
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_THAT(lines(first.out), ElementsAre(HasSubstr("Msg=\"message 1\"")));
  EXPECT_THAT(store.acknowledgements(), ElementsAre("1"));

  // Message 2 is still unacknowledged in the store, so it is served again. Had the first run
  // acknowledged it without showing it, this run would print message 3.
  auto second = wctp(poll(gateway, {"--count", "1"}));
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_THAT(lines(second.out), ElementsAre(HasSubstr("Msg=\"message 2\"")))
      << "message 2 came with the last acknowledgement and was neither shown nor acknowledged";
  EXPECT_THAT(store.acknowledgements(), ElementsAre("1", "2"));
}

TEST_F(DurabilityTest, ARunStoppedAfterAMessageAcknowledgesItInTheFirstPollOfTheNext) {
  LoopbackGateway gateway;
  MessageStore store(2);
  store.serveOn(gateway);
  {
    const auto child = start(poll(gateway));
    // The signal follows the print at once, when the acknowledgement of message 1 may still be
    // owed; the next run has to send it from the saved state.
    ASSERT_TRUE(child->waitForOutput("message 1", 20s)) << child->errorsSoFar();
    child->signal(SIGTERM);
    const auto result = child->wait(20s);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_THAT(printedMessages(result.out)[1], 1);
  }
  // The first run has ended, so this count is also the index of the next run's first request.
  const auto requestsBefore = gateway.requestCount();
  const auto next = wctp(poll(gateway, {"--count", "1"}));
  ASSERT_EQ(next.exitCode, 0) << next.err;
  const auto printed = printedMessages(next.out);
  EXPECT_FALSE(printed.contains(1)) << next.out;
  EXPECT_EQ(printed.at(2), 1);
  // The second argument is the poller's password, the third the sequence number being
  // acknowledged.
  EXPECT_EQ(gateway.requests()[requestsBefore].body, BuildPollForMessages("me", "", "1"));
}

TEST_F(DurabilityTest, AStopWaitsForThePollUnderWayAtMostItsTimeLimitAndKeepsItsAcknowledgement) {
  // Held by pointer so that it can be destroyed in the middle of the test and its port taken over.
  auto gateway = std::make_unique<LoopbackGateway>();
  gateway->enqueue(polledMessage(1));
  // The second poll, which carries the acknowledgement of message 1, hangs until the timeout of 2
  // given below, so the stop arrives while it is under way.
  gateway->neverAnswer();
  const auto child = start(
      {"--timeout", "2", "--url", gateway->url(), "poll", "--poller-id", "me", "--interval", "1"});
  ASSERT_TRUE(gateway->waitForRequests(2, 20s)) << child->errorsSoFar();  // carrying ack 1
  child->signal(SIGTERM);
  const auto stopped = child->wait(20s);
  EXPECT_EQ(stopped.exitCode, 0) << stopped.err;
  EXPECT_EQ(printedMessages(stopped.out)[1], 1);

  // The same gateway address again, so the same state file.
  const auto port = gateway->port();
  gateway.reset();
  LoopbackGateway next(port);
  next.respondWith(NoMessages);
  const auto restarted = start(poll(next));
  ASSERT_TRUE(next.waitForRequests(1, 20s)) << restarted->errorsSoFar();
  restarted->signal(SIGTERM);
  EXPECT_EQ(restarted->wait(20s).exitCode, 0);
  // The poll that carried this acknowledgement got no answer, so it counts as undelivered: it must
  // have stayed in the state file and go out again first.
  EXPECT_EQ(next.requests()[0].body, BuildPollForMessages("me", "", "1"));
}

TEST_F(DurabilityTest, ARedeliveredMessageIsAcknowledgedAgainAndShownOnlyWhenItsDocumentChanged) {
  LoopbackGateway gateway;
  gateway.enqueue(polledMessage(5, "hello"));
  gateway.enqueue(polledMessage(5, "hello"));    // the acknowledgement was lost
  gateway.enqueue(polledMessage(5, "changed"));  // the number used again for another message
  gateway.respondWith(NoMessages);
  // Four polls are expected: the first brings "hello", the second its silent repeat, the third
  // "changed", which completes the count of 2, and the fourth only delivers the last
  // acknowledgement.
  const auto result = wctp(poll(gateway, {"--count", "2"}));
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_THAT(lines(result.out),
              ElementsAre(HasSubstr("Msg=\"hello\""), HasSubstr("Msg=\"changed\"")));
  const auto polls = gateway.requests();
  ASSERT_EQ(polls.size(), 4u);
  // Starts at 1 because the first poll has nothing to acknowledge. The poll after the unshown
  // repeat must carry 5 as well, or the gateway would go on sending it.
  for (std::size_t i = 1; i < 4; ++i)
    EXPECT_EQ(polls[i].body, BuildPollForMessages("me", "", "5")) << i;

  // Known across a restart too.
  gateway.enqueue(polledMessage(5, "changed"));
  gateway.enqueue(polledMessage(6, "fresh"));
  // The count of 1 has to be met by "fresh": if the repeated "changed" were shown, it would use up
  // the count and fail the check.
  const auto restarted = wctp(poll(gateway, {"--count", "1"}));
  ASSERT_EQ(restarted.exitCode, 0) << restarted.err;
  EXPECT_THAT(lines(restarted.out), ElementsAre(HasSubstr("Msg=\"fresh\"")));
}

TEST_F(DurabilityTest, ADamagedStateFileIsNamedAndSetAside) {
  LoopbackGateway gateway;
  MessageStore store(2);
  store.serveOn(gateway);
  ASSERT_EQ(wctp(poll(gateway, {"--count", "1"})).exitCode, 0);
  const auto files = stateFiles();
  ASSERT_EQ(files.size(), 1u);
  // The mask leaves the nine permission bits, so the comparison demands exactly mode 0600.
  EXPECT_EQ(std::filesystem::status(files[0]).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  write(files[0], "{ damaged");

  const auto result = wctp(poll(gateway, {"--count", "1"}));
  ASSERT_EQ(result.exitCode, 0) << result.err;
  EXPECT_THAT(result.err, HasSubstr(files[0].string()));
  EXPECT_THAT(result.err, HasSubstr("damaged"));
  std::vector<std::filesystem::path> aside;
  for (const auto& entry : std::filesystem::directory_iterator(stateDirectory()))
    if (entry.path().string().find(".damaged-") != std::string::npos) aside.push_back(entry.path());
  ASSERT_EQ(aside.size(), 1u);
  // The damaged content is kept unchanged under the new name, not deleted or overwritten.
  EXPECT_EQ(read(aside[0]), "{ damaged");
  // Message 1 was acknowledged before the damage, so the store moves on to message 2 and the lost
  // state causes no repeat.
  EXPECT_THAT(printedMessages(result.out), ElementsAre(std::pair(2, 1)));
}

TEST_F(DurabilityTest, AStateDirectoryThatCannotBeWrittenStopsPollingBeforeItStarts) {
  LoopbackGateway gateway;
  gateway.respondWith(NoMessages);
  // A regular file where a directory is needed fails for every user, root included, which removing
  // write permission would not.
  write(file("not-a-directory"), "x");
  auto environment = env();
  environment["XDG_STATE_HOME"] = file("not-a-directory").string();
  // Run directly so that the changed environment can be passed. The time limit matters because
  // poll has no --count here and would go on if it were not refused.
  const auto result = runProcess(WCTP_CLI_PATH, poll(gateway), environment, "", 30s);
  EXPECT_EQ(result.exitCode, 3);
  EXPECT_THAT(result.err, HasSubstr(file("not-a-directory").string()));
  EXPECT_EQ(gateway.requestCount(), 0u);
}

TEST_F(DurabilityTest, ASecondPollerForTheSameIdentityAndGatewayIsRefused) {
  LoopbackGateway gateway;
  gateway.respondWith(NoMessages);
  const auto first = start(poll(gateway));
  // The first poller must be at work before the second starts; otherwise either of them could be
  // the one refused.
  ASSERT_TRUE(first->waitForOutput("polling", 20s)) << first->errorsSoFar();
  const auto second = wctp(poll(gateway));
  EXPECT_EQ(second.exitCode, 3);
  EXPECT_THAT(second.err, HasSubstr("another wctp poll"));
  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(20s).exitCode, 0);
}

TEST_F(DurabilityTest, HangUpReadsTheSettingsAgain) {
  LoopbackGateway before, after;
  before.respondWith(NoMessages);
  after.respondWith(NoMessages);
  // The URL goes into the settings file and not on the command line, so that a reload can change
  // it. Which of the two gateways is polled then shows which settings are in force.
  ASSERT_EQ(wctp({"config", "set", "URL", before.url()}).exitCode, 0);
  const auto child = start({"poll", "--poller-id", "me", "--interval", "1"});
  ASSERT_TRUE(before.waitForRequests(1, 20s)) << child->errorsSoFar();
  // Settings nested deep, or past the size a settings file may have, leave those in force.
  for (const auto& [depth, why] : {std::pair{HostileDepths[2], "more than 64 deep"},
                                   std::pair{HostileDepths[4], "larger than 1048576 bytes"}}) {
    write(settings(), nestedArrays(R"({"URL": )", depth, "}"));
    child->signal(SIGHUP);
    // Waiting for the complaint before the next write makes sure that each bad file is read by its
    // own reload.
    EXPECT_TRUE(child->waitForOutput(why, 20s)) << child->errorsSoFar();
  }
  // Counted after both refusals, so one more request here proves that the old URL is still being
  // polled.
  const auto polled = before.requests().size();
  EXPECT_TRUE(before.waitForRequests(polled + 1, 20s)) << child->errorsSoFar();
  // A readable empty file replaces the oversized one first, since config set builds on the
  // settings already there.
  write(settings(), "{}");
  ASSERT_EQ(wctp({"config", "set", "URL", after.url()}).exitCode, 0);
  child->signal(SIGHUP);
  EXPECT_TRUE(after.waitForRequests(1, 20s)) << child->errorsSoFar();
  child->signal(SIGTERM);
  const auto result = child->wait(20s);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_THAT(result.err, HasSubstr("the settings were not reloaded"));
  EXPECT_THAT(result.err, HasSubstr("reloaded the settings"));
}

TEST_F(DurabilityTest, AStateFileNestedDeepIsSetAsideAtAnyDepth) {
  LoopbackGateway gateway;
  MessageStore store(1);
  store.serveOn(gateway);
  ASSERT_EQ(wctp(poll(gateway, {"--count", "1"})).exitCode, 0);
  const auto file = stateFiles().at(0);
  for (const std::size_t depth : {HostileDepths[0], HostileDepths[3], HostileDepths[4]}) {
    SCOPED_TRACE(depth);
    // The nesting sits inside an otherwise plausible state, so it is the depth or size of "recent"
    // that gets the file set aside.
    const auto content = nestedArrays(R"({"version":1,"acknowledge":"","recent":)", depth, "}");
    write(file, content);
    // Started without --count because the only message is already acknowledged: no further one
    // would come to complete a count.
    const auto run = start(poll(gateway));
    EXPECT_TRUE(run->waitForOutput("was damaged", 20s)) << run->errorsSoFar();
    run->signal(SIGTERM);
    EXPECT_EQ(run->wait(20s).exitCode, 0);
    std::vector<std::filesystem::path> aside;
    for (const auto& entry : std::filesystem::directory_iterator(stateDirectory()))
      if (entry.path().string().find(".damaged-") != std::string::npos)
        aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    // Compared inside EXPECT_TRUE so that a failure does not print the whole nested content.
    EXPECT_TRUE(read(aside[0]) == content);
    // Removed so that the next depth again finds exactly one file set aside.
    std::filesystem::remove(aside[0]);
  }
}

// The state that remembers a message is written and synced before the message is printed, so
// that after the print only a rename is left. A poller held in the middle of printing (its output
// is not read) has that state ready beside the file; killed there, it has not saved the message,
// and the next run prints it again in full and leaves no temporary behind.
TEST_F(DurabilityTest,
       TheStateOfAMessageIsReadyBeforeItIsPrintedAndAKillWhilePrintingLosesNothing) {
  LoopbackGateway gateway;
  // Far more than a pipe holds, so the print blocks until the output is read.
  const std::string text(1 << 20, 'x');
  // The answer depends on the acknowledgement and not on the number of polls, so the run after the
  // kill is offered the same message again.
  gateway.respondWith([&](const LoopbackRequest& request) {
    const bool acknowledged = request.body.find("sequenceNo = \"1\"") != std::string::npos;
    return LoopbackResponse::withBody(acknowledged ? NoMessages : polledMessage(1, text));
  });
  // May be called before the poller has created its directory, hence the check for existence.
  const auto temporaries = [this] {
    std::vector<std::filesystem::path> found;
    if (std::filesystem::exists(stateDirectory()))
      for (const auto& entry : std::filesystem::directory_iterator(stateDirectory()))
        if (entry.path().filename().string().rfind(".poll-", 0) == 0) found.push_back(entry.path());
    return found;
  };
  {
    const auto held = start(poll(gateway));  // its output is not read until it is killed
    ASSERT_TRUE(gateway.waitForRequests(1, 20s));
    // The state saved when the run opened its file passes through a temporary too: the one
    // wanted is the one that owes the message's acknowledgement.
    const auto preparedFor = [&](const std::string& content) {
      for (const auto& path : temporaries())
        if (read(path).find(content) != std::string::npos) return true;
      return false;
    };
    // The loop ends on success or after 20 seconds without telling which, so the assertion after
    // it looks again.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!preparedFor("\"acknowledge\":\"1\"") && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(preparedFor("\"acknowledge\":\"1\""))
        << "the state of the message is written before it is printed";
    ASSERT_EQ(stateFiles().size(), 1u);
    // The state in place still owes no acknowledgement. If it already held "1", a kill at this
    // point would make the next run acknowledge a message nobody has seen in full.
    EXPECT_THAT(read(stateFiles()[0]), HasSubstr("\"acknowledge\":\"\""))
        << "and put in place only once it has been printed";
    held->signal(SIGKILL);
    held->wait(20s);
  }
  const auto requestsBefore = gateway.requestCount();
  const auto next = wctp(poll(gateway, {"--count", "1"}));
  ASSERT_EQ(next.exitCode, 0) << next.err;
  // The empty third argument means no acknowledgement, so the gateway sends message 1 once more.
  EXPECT_EQ(gateway.requests()[requestsBefore].body, BuildPollForMessages("me", "", ""))
      << "the killed run had acknowledged nothing";
  ASSERT_EQ(lines(next.out).size(), 1u);
  EXPECT_THAT(next.out, HasSubstr(text));
  EXPECT_THAT(temporaries(), IsEmpty());
}

// 40 messages; the poller is killed at random points and restarted. Every message is printed at
// least once and acknowledged; a kill can cost at most one duplicate (printed, not yet saved).
TEST_F(DurabilityTest, KilledTwentyTimesItLosesNoMessageAndRepeatsAtMostOnePerKill) {
  LoopbackGateway gateway;
  MessageStore store(40);
  store.serveOn(gateway);
  constexpr int Kills = 20;
  const auto printed = printedMessages(interruptRepeatedly(gateway, store, SIGKILL, Kills));
  int duplicates = 0;
  for (int n = 1; n <= 40; ++n) {
    // The count test comes first because at() throws for a missing number, and a lost message
    // should be reported by name.
    EXPECT_GE(printed.count(n) ? printed.at(n) : 0, 1) << "message " << n << " was lost";
    // Printings beyond the first are added up over all messages: one printed three times adds 2.
    // The sum is held against the number of kills, not each message by itself.
    if (printed.count(n)) duplicates += printed.at(n) - 1;
  }
  EXPECT_LE(duplicates, Kills);
  RecordProperty("duplicates", duplicates);
  const auto acknowledgements = store.acknowledgements();
  for (int n = 1; n <= 40; ++n)
    EXPECT_NE(std::find(acknowledgements.begin(), acknowledgements.end(), std::to_string(n)),
              acknowledgements.end())
        << n;
}

TEST_F(DurabilityTest, StoppedTwentyTimesItLosesNoMessageAndRepeatsNone) {
  LoopbackGateway gateway;
  MessageStore store(40);
  store.serveOn(gateway);
  const auto printed = printedMessages(interruptRepeatedly(gateway, store, SIGTERM, 20));
  // Stricter than after kills: a run ended by SIGTERM can still save its state, so exactly one
  // print per message is required, with no allowance for repeats.
  for (int n = 1; n <= 40; ++n) EXPECT_EQ(printed.count(n) ? printed.at(n) : 0, 1) << n;
}

// --- settings and secrets ---

TEST_F(DurabilityTest, SimultaneousConfigSetsOfDifferentKeysAreAllKept) {
  // The values all differ, so one stored under the wrong key would be noticed when read back.
  const std::vector<std::pair<std::string, std::string>> values = {
      {"Proxy", "proxy.example:8080"},
      {"SenderID", "sender-7"},
      {"PollerID", "poller-7"},
      {"MinPollInterval", "17"},
      {"MaxServers", "7"},
      {"ServerPort", "7777"},
      {"URL", "gw.example/wctp"},
      {"DebugFlag", "true"},
      {"SubmitTimeout", "27"},
      {"MiscInfo", "misc-7"},
      {"AuthorizationCode", "auth-7"},
      {"CaFile", "/tmp/ca-7.pem"},
      {"ClientCertFile", "/tmp/cert-7.pem"},
      {"ClientKeyFile", "/tmp/key-7.pem"},
      {"TlsVerify", "false"},
      {"ServerBindAddress", "127.0.0.1"},
      {"ServerAllow", "127.0.0.0/8"},
      {"ServerTlsCert", "/tmp/s-7.pem"},
      {"ServerTlsKey", "/tmp/sk-7.pem"}};
  // Nineteen plain keys and the password: twenty writers at once.
  std::vector<std::unique_ptr<ChildProcess>> running;
  // Started without waiting, so the writers overlap on one settings file. If one wrote back a copy
  // read before another's change, that other key would be missing below.
  for (const auto& [key, value] : values) running.push_back(start({"config", "set", key, value}));
  // The value "-" makes the command read the password from standard input.
  running.push_back(start({"config", "set", "PollerPassword", "-"}, "pw-7\n"));
  for (auto& child : running) EXPECT_EQ(child->wait(30s).exitCode, 0) << child->errorsSoFar();
  for (const auto& [key, value] : values)
    EXPECT_EQ(wctp({"config", "get", key}).out, value + "\n") << key;
  // The password is shown just as set, so this proves that its entry survived, not what it
  // contains.
  EXPECT_THAT(wctp({"config", "show"}).out, HasSubstr("PollerPassword=(set)"));
}

TEST_F(DurabilityTest, AKeyFileOthersMayReadIsRefusedWithHowToFixIt) {
  // Storing the first secret is what creates the key file.
  ASSERT_EQ(wctp({"config", "set", "PollerPassword", "-"}, "pw\n").exitCode, 0);
  const auto key = home_ / "wctp" / "secret.key";
  ASSERT_TRUE(std::filesystem::exists(key));
  EXPECT_EQ(std::filesystem::status(key.parent_path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  // Mode 0644 lets group and others read the key, which is enough for a refusal although its
  // content is intact.
  std::filesystem::permissions(key, std::filesystem::perms(0644));
  LoopbackGateway gateway;
  gateway.respondWith(NoMessages);
  const auto result = wctp(poll(gateway, {"--count", "1"}));
  EXPECT_NE(result.exitCode, 0);
  EXPECT_THAT(result.err, HasSubstr("chmod 600 \"" + key.string() + "\""));
  // The refusal comes before any request, so nothing was sent to the gateway.
  EXPECT_EQ(gateway.requestCount(), 0u);
}

TEST_F(DurabilityTest, EachCommandOpensOnlyTheSecretsItUses) {
  ASSERT_EQ(wctp({"config", "set", "PollerPassword", "-"}, "pw\n").exitCode, 0);
  const auto key = home_ / "wctp" / "secret.key";
  LoopbackGateway gateway;
  gateway.respondWith(
      wctpDocument("<wctp-Confirmation><wctp-Success successCode=\"200\" successText=\"Accepted\"/>"
                   "</wctp-Confirmation>"));
  for (const std::string damage : {"missing", "damaged"}) {
    SCOPED_TRACE(damage);
    // Removing a file that is already gone is no error, so both rounds can begin this way.
    std::filesystem::remove(key);
    if (damage == "damaged") {
      write(key, "short");
      // Mode 0600 rules out a refusal over permissions, leaving the short content as the reason.
      std::filesystem::permissions(key, std::filesystem::perms(0600));
    }
    // The stored secret is the poller's password, which neither send nor config get needs, so both
    // must work with the key unusable; poll needs it and must name the key file.
    const auto sent = wctp({"--url", gateway.url(), "send", "pager", "hello"});
    EXPECT_EQ(sent.exitCode, 0) << sent.err;
    const auto got = wctp({"config", "get", "URL"});
    EXPECT_EQ(got.exitCode, 0) << got.err;
    const auto polled = wctp(poll(gateway, {"--count", "1"}));
    EXPECT_NE(polled.exitCode, 0);
    EXPECT_THAT(polled.err, HasSubstr(key.string()));
  }

  // The sender's security code belongs to the sending commands: the server does without it.
  std::filesystem::remove(key);
  ASSERT_EQ(wctp({"config", "set", "SecurityCode", "-"}, "code\n").exitCode, 0);
  // Removed again, so that the security code is stored but cannot be opened.
  std::filesystem::remove(key);
  const auto sent = wctp({"--url", gateway.url(), "send", "pager", "hello"});
  EXPECT_NE(sent.exitCode, 0);
  EXPECT_THAT(sent.err, HasSubstr(key.string()));
  // Port 0 lets the system choose a free port, so the test cannot collide with another server.
  const auto server = start({"serve", "--port", "0"});
  EXPECT_TRUE(server->waitForOutput("serving WCTP on port", 20s)) << server->errorsSoFar();
  server->signal(SIGINT);
  EXPECT_EQ(server->wait(20s).exitCode, 0);
}

TEST_F(DurabilityTest, ASettingsFileMovedWithItsKeyKeepsWorking) {
  const auto first = home_ / "first" / "settings.json";
  ASSERT_EQ(wctp({"--settings", first.string(), "config", "set", "PollerPassword", "-"}, "pw-9\n")
                .exitCode,
            0);
  // The key is created beside the settings file named on the command line, not in the default
  // place, so moving the directory takes both along.
  EXPECT_TRUE(std::filesystem::exists(first.parent_path() / "secret.key"));
  EXPECT_FALSE(std::filesystem::exists(home_ / "wctp" / "secret.key"));
  std::filesystem::rename(home_ / "first", home_ / "moved");
  LoopbackGateway gateway;
  gateway.respondWith(NoMessages);
  const auto moved = (home_ / "moved" / "settings.json").string();
  const auto child = start({"--settings", moved, "--url", gateway.url(), "poll", "--poller-id",
                            "me", "--interval", "1"});
  ASSERT_TRUE(gateway.waitForRequests(1, 20s)) << child->errorsSoFar();
  child->signal(SIGTERM);
  EXPECT_EQ(child->wait(20s).exitCode, 0);
  // The password can appear here only if the key was found beside the moved settings and still
  // opens what was stored before the move.
  EXPECT_EQ(gateway.requests()[0].body, BuildPollForMessages("me", "pw-9", ""));
}

}  // namespace
}  // namespace wctp::testing
