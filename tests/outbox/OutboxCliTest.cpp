// wctp outbox end to end: pages added while the gateway is down go out once it is up; the
// operator's commands; the files and pages the program refuses, with nothing stored lost.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <asio/read.hpp>
#include <asio/write.hpp>

#include <map>

#include "support/CliFixture.h"
#include "support/LoopbackGateway.h"

namespace wctp::testing {
namespace {

using namespace std::chrono_literals;

std::string confirmation() {
  return wctpDocument(
      "<wctp-Confirmation><wctp-Success successCode=\"200\" successText=\"Accepted\"/>"
      "</wctp-Confirmation>");
}

std::string messageIdOf(const std::string& document) {
  const auto at = document.find("messageID=\"");
  if (at == std::string::npos) return {};
  return document.substr(at + 11, document.find('"', at + 11) - at - 11);
}

class OutboxCliTest : public CliFixture {
 protected:
  std::string outbox() const { return file("outbox.db").string(); }
  ProcessResult box(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"outbox", "--outbox", outbox()});
    return wctp(args, input);
  }
  ProcessResult boxJson(std::vector<std::string> args) {
    args.insert(args.begin(), {"--json", "outbox", "--outbox", outbox()});
    return wctp(args);
  }
  static std::string closedUrl() {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0});
    return "127.0.0.1:" + std::to_string(probe.local_endpoint().port()) + "/wctp";
  }
};

TEST_F(OutboxCliTest, PagesAddedWhileTheGatewayIsDownAreEachAcceptedOnceWhenItIsUp) {
  const auto down = closedUrl();
  for (int n = 0; n < 10; ++n) {
    const auto added = wctp({"--url", down, "outbox", "--outbox", outbox(), "add", "4155551212",
                             "page " + std::to_string(n)});
    ASSERT_EQ(added.exitCode, 0) << added.err;
    EXPECT_EQ(added.out.rfind("Queued ID=", 0), 0u) << added.out;
  }
  LoopbackGateway gateway;
  gateway.respondWith(confirmation());
  const auto run = wctp({"--url", gateway.url(), "outbox", "--outbox", outbox(), "run", "--drain"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(lines(run.out).size(), 10u) << run.out;

  std::map<std::string, int> posts;
  for (const auto& request : gateway.requests()) ++posts[messageIdOf(request.body)];
  EXPECT_EQ(posts.size(), 10u);
  for (const auto& [id, count] : posts) EXPECT_EQ(count, 1) << id;
  const auto stats = boxJson({"stats"});
  EXPECT_NE(stats.out.find("\"accepted\":10"), std::string::npos) << stats.out;
}

TEST_F(OutboxCliTest, ARunStartedWhileTheGatewayIsDownSendsOnceItComesUp) {
  // The gateway's port is taken now and served only later.
  asio::io_context io;
  std::optional<asio::ip::tcp::acceptor> holder(
      std::in_place, io, asio::ip::tcp::endpoint{asio::ip::address_v4::loopback(), 0});
  const auto port = holder->local_endpoint().port();
  holder.reset();
  const auto url = "127.0.0.1:" + std::to_string(port) + "/wctp";
  ASSERT_EQ(
      wctp({"--url", url, "outbox", "--outbox", outbox(), "add", "dev", "wait for it"}).exitCode,
      0);
  auto run = start({"--url", url, "outbox", "--outbox", outbox(), "run", "--drain"});
  ASSERT_TRUE(run->waitForOutput("State=\"queued\"", 10s)) << run->errorsSoFar();
  LoopbackGateway gateway(port);
  gateway.respondWith(confirmation());
  const auto ended = run->wait(60s);
  EXPECT_EQ(ended.exitCode, 0) << ended.err;
  EXPECT_NE(ended.out.find("State=\"accepted\""), std::string::npos) << ended.out;
  EXPECT_EQ(gateway.requestCount(), 1u);
}

TEST_F(OutboxCliTest, RunWithTheServerTakesTheGatewaysNoticesAndEndsAtSigterm) {
  LoopbackGateway gateway;
  gateway.respondWith(confirmation());
  ASSERT_EQ(box({"add", "--msgid", "tell-1", "--notify-delivered", "dev", "tell me"}).exitCode, 0);
  auto run = start({"--url", gateway.url(), "outbox", "--outbox", outbox(), "run", "--serve",
                    "--port", "0", "--bind", "127.0.0.1"});
  ASSERT_TRUE(run->waitForOutput("State=\"accepted\"", 20s)) << run->errorsSoFar();
  ASSERT_TRUE(run->waitForOutput("receiving notices on port ", 10s)) << run->errorsSoFar();
  const auto errors = run->errorsSoFar();
  const auto at = errors.find("receiving notices on port ") + 26;
  const auto port = static_cast<std::uint16_t>(std::stoi(errors.substr(at)));

  const auto notice = wctpDocument(
      "<wctp-StatusInfo><wctp-ResponseHeader responseToMessageID=\"tell-1\">"
      "<wctp-Originator senderID=\"carrier\"/><wctp-Recipient recipientID=\"host\"/>"
      "</wctp-ResponseHeader><wctp-Notification type=\"delivered\"/></wctp-StatusInfo>");
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), port});
  const std::string request =
      "POST /wctp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(notice.size()) +
      "\r\n\r\n" + notice;
  asio::write(socket, asio::buffer(request));
  std::string answer;
  std::error_code ended;
  asio::read(socket, asio::dynamic_buffer(answer), ended);
  EXPECT_NE(answer.find("200"), std::string::npos) << answer;
  ASSERT_TRUE(run->waitForOutput("State=\"delivered\"", 10s)) << run->outputSoFar();

  run->signal(SIGTERM);
  EXPECT_EQ(run->wait(30s).exitCode, 0);
  const auto shown = box({"show", "tell-1"});
  EXPECT_NE(shown.out.find("State=\"delivered\""), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("Notice "), std::string::npos) << shown.out;
}

TEST_F(OutboxCliTest, ShowListRetryCancelAndPurgeTellAndMoveThePages) {
  ASSERT_EQ(box({"add", "--msgid", "m-1", "--notify-delivered", "dev", "Room 12 & 13"}).exitCode,
            0);
  ASSERT_EQ(box({"add", "--msgid", "m-2", "dev", "second"}).exitCode, 0);
  const auto again = box({"add", "--msgid", "m-1", "--notify-delivered", "dev", "Room 12 & 13"});
  EXPECT_EQ(again.exitCode, 0);
  EXPECT_EQ(again.out.rfind("Existing ID=1", 0), 0u) << again.out;
  const auto conflict = box({"add", "--msgid", "m-1", "dev", "other text"});
  EXPECT_EQ(conflict.exitCode, 1);
  EXPECT_NE(conflict.err.find("taken by a page of other content"), std::string::npos);

  const auto shown = boxJson({"show", "m-1"});
  ASSERT_EQ(shown.exitCode, 0) << shown.err;
  EXPECT_NE(shown.out.find("\"Text\":\"Room 12 & 13\""), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("\"Flags\":4"), std::string::npos) << shown.out;

  EXPECT_EQ(box({"cancel", "m-2"}).exitCode, 0);
  EXPECT_EQ(box({"cancel", "m-2"}).exitCode, 1);
  const auto queued = box({"list", "--state", "queued"});
  EXPECT_EQ(lines(queued.out).size(), 1u) << queued.out;
  EXPECT_EQ(box({"retry", "2"}).exitCode, 0);
  EXPECT_EQ(lines(box({"list", "--since", "1h"}).out).size(), 2u);
  EXPECT_EQ(box({"show", "no-such-page"}).exitCode, 1);
  EXPECT_EQ(box({"purge", "--older-than", "0s"}).out, "Purged Pages=0\n");
  EXPECT_EQ(box({"purge", "--older-than", "soon"}).exitCode, 2);
}

TEST_F(OutboxCliTest, AddManyStoresEveryReadableLineAndNamesTheOthers) {
  const std::string input =
      "{\"device\":\"d1\",\"text\":\"one\"}\n"
      "not json\n"
      "{\"device\":\"d2\",\"text\":\"two\",\"msgid\":\"x-2\"}\n"
      "{\"text\":\"no device\"}\n";
  const auto added = box({"add-many", "-"}, input);
  EXPECT_EQ(added.exitCode, 1) << "not every line was stored";
  const auto results = lines(added.out);
  ASSERT_EQ(results.size(), 4u) << added.out;
  std::map<std::string, std::string> statusOfLine;
  for (const auto& line : results) {
    const auto number = line.substr(8, line.find(',') - 8);
    statusOfLine[number] =
        line.find("\"status\":\"queued\"") != std::string::npos ? "queued" : "failed";
  }
  EXPECT_EQ(statusOfLine, (std::map<std::string, std::string>{
                              {"1", "queued"}, {"2", "failed"}, {"3", "queued"}, {"4", "failed"}}));
}

TEST_F(OutboxCliTest, TheOutboxFileIsTheSettingOrTheStateDirectoryWithMode0600) {
  auto environment = env();
  environment["XDG_STATE_HOME"] = (home_ / "state").string();
  auto added = runProcess(WCTP_CLI_PATH, {"outbox", "add", "dev", "where"}, environment);
  ASSERT_EQ(added.exitCode, 0) << added.err;
  const auto placed = home_ / "state" / "wctp" / "outbox.db";
  ASSERT_TRUE(std::filesystem::exists(placed));
  EXPECT_EQ(std::filesystem::status(placed).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  environment["STATE_DIRECTORY"] = (home_ / "service").string();
  std::filesystem::create_directories(home_ / "service");
  ASSERT_EQ(runProcess(WCTP_CLI_PATH, {"outbox", "add", "dev", "unit"}, environment).exitCode, 0);
  EXPECT_TRUE(std::filesystem::exists(home_ / "service" / "outbox.db"));

  ASSERT_EQ(wctp({"config", "set", "Outbox", outbox()}).exitCode, 0);
  ASSERT_EQ(wctp({"outbox", "add", "dev", "set"}).exitCode, 0);
  EXPECT_TRUE(std::filesystem::exists(outbox()));
}

TEST_F(OutboxCliTest, DamagedForeignAndLockedFilesAreReportedAndLeftAsTheyWere) {
  write(outbox(), "not a database at all\n");
  const auto damaged = box({"add", "dev", "x"});
  EXPECT_EQ(damaged.exitCode, 3);
  EXPECT_NE(damaged.err.find("damaged"), std::string::npos) << damaged.err;
  EXPECT_EQ(read(outbox()), "not a database at all\n");

  std::filesystem::remove(outbox());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(outbox().c_str(), &db), SQLITE_OK);
  sqlite3_exec(db, "CREATE TABLE photos(id INTEGER)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  const auto foreign = box({"list"});
  EXPECT_EQ(foreign.exitCode, 3);
  EXPECT_NE(foreign.err.find("another program"), std::string::npos) << foreign.err;

  std::filesystem::remove(outbox());
  ASSERT_EQ(box({"add", "--msgid", "kept", "dev", "kept"}).exitCode, 0);
  ASSERT_EQ(sqlite3_open(outbox().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  const auto locked = box({"add", "dev", "while locked"});
  EXPECT_EQ(locked.exitCode, 3);
  EXPECT_NE(locked.err.find("locked"), std::string::npos) << locked.err;
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  EXPECT_EQ(box({"show", "kept"}).exitCode, 0);
}

TEST_F(OutboxCliTest, AFullDiskStoresNothingAndKeepsWhatWasStored) {
  ASSERT_EQ(box({"add", "--msgid", "before", "dev", "before"}).exitCode, 0);
  // A file-size limit stands in for a full disk: the write of a large page fails.
  const std::string big(400000, 'x');
  write(file("big.txt"), big);
  const auto full = runProcess(
      "/bin/sh",
      {"-c", "trap '' XFSZ; ulimit -f 200; exec \"$0\" outbox --outbox \"$1\" add dev - < \"$2\"",
       WCTP_CLI_PATH, outbox(), file("big.txt").string()},
      env());
  EXPECT_EQ(full.exitCode, 3) << full.err;
  EXPECT_NE(full.err.find("full"), std::string::npos) << full.err;
  EXPECT_EQ(box({"show", "before"}).exitCode, 0);
  EXPECT_EQ(lines(box({"list"}).out).size(), 1u);
}

TEST_F(OutboxCliTest, APageThatCannotBeADocumentIsAUsageErrorAndNotStored) {
  EXPECT_EQ(box({"add", "--deliver-before", "tomorrow", "dev", "x"}).exitCode, 2);
  EXPECT_EQ(box({"add", "--transient", "--transaction-id", "t", "dev", "x"}).exitCode, 2);
  EXPECT_EQ(box({"add", "", "x"}).exitCode, 2);
  EXPECT_EQ(box({"add", "--misc-info", "m", "dev", "x"}).exitCode, 2);
  EXPECT_TRUE(box({"list"}).out.empty());
}

}  // namespace
}  // namespace wctp::testing
