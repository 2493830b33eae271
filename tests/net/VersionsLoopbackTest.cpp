// wctp::Client against loopback gateways that speak one WCTP version only and refuse every other
// with a top-level failure: asking finds each version, "auto" sends pages each accepts, and a
// message to many reports every recipient.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <optional>
#include <string>
#include <vector>

#include "modWCTP/Versions.h"
#include "support/LoopbackGateway.h"
#include "support/RunLoop.h"
#include "support/VersionedGateway.h"
#include "wctp/Client.h"

namespace wctp {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LoopbackGateway;
using testing::runUntil;
using testing::versionedGateway;

// Runs a Client against a loopback gateway on one io_context and checks both ends: the result
// handed to the callback and the requests the gateway recorded. A test starts its asynchronous
// calls first, then runUntil drives the loop until the callbacks have filled a Done or a vector of
// them, and only then are results read. The parameterized tests cover asking, holding pages
// meanwhile and refusal for each single-version gateway. The remaining tests cover multi-recipient
// pages and version options the client rejects itself.
template <class Result>
struct Done {
  std::error_code error;
  Result result;
};

// The returned callback holds done by reference, so the optional must outlive the call. It stays
// empty until the callback runs, which makes has_value() the condition to wait on.
template <class Result>
auto into(std::optional<Done<Result>>& done) {
  return [&done](std::error_code error, Result result) { done = Done<Result>{error, result}; };
}

ClientOptions optionsFor(const LoopbackGateway& gw, const std::string& version) {
  ClientOptions options;
  options.url = gw.url();
  options.senderId = "me";
  options.version = version;
  return options;
}

/// The wctpVersion of every request gw received, in order.
std::vector<std::string> versionsPosted(const LoopbackGateway& gw) {
  std::vector<std::string> versions;
  // Keeps the order and count of gw.requests(), so index i here and there means the same request.
  for (const auto& request : gw.requests()) versions.push_back(DocumentVersion(request.body).value);
  return versions;
}

class OneVersionGateway : public ::testing::TestWithParam<ProtocolVersion> {};

TEST_P(OneVersionGateway, IsFoundAndAutoSendsPagesItAccepts) {
  const auto version = GetParam();
  LoopbackGateway gw;
  gw.respondWith(versionedGateway(version));
  asio::io_context io;
  Client client(io, optionsFor(gw, "auto"));

  std::optional<Done<VersionsResult>> asked;
  client.async_versions(into(asked));
  // ASSERT rather than EXPECT, because the lines below dereference the optional, which is empty if
  // the wait fails.
  ASSERT_TRUE(runUntil(io, [&] { return asked.has_value(); }));
  EXPECT_FALSE(asked->error) << asked->error.message() << ": " << asked->result.text;
  EXPECT_THAT(asked->result.versions, ElementsAre(std::string(VersionName(version))));
  EXPECT_EQ(asked->result.highest, VersionName(version));
  EXPECT_EQ(asked->result.responder, "loopback");
  EXPECT_EQ(asked->result.email, "noc@loopback.test");

  // Found once: the pages go straight out in it, and the gateway takes them.
  std::vector<Done<SendResult>> sent;
  // All three sends are started before the loop runs again, so the callbacks append to sent in
  // whatever order they finish; the checks below don't depend on that order.
  for (int i = 0; i < 3; ++i)
    client.async_send(Page::text("dev-" + std::to_string(i), "Hi"),
                      [&](std::error_code error, SendResult result) {
                        sent.push_back({error, result});
                      });
  ASSERT_TRUE(runUntil(io, [&] { return sent.size() == 3; }));
  for (const auto& page : sent) {
    EXPECT_FALSE(page.error) << page.error.message() << ": " << page.result.text;
    EXPECT_EQ(page.result.status, WCTPAccepted);
  }
  const auto posted = versionsPosted(gw);
  // Counts from the last entry of AllVersions down to version: 1 when version is that last entry,
  // and one more for each step below it. This relies on the enumerators being consecutive.
  const auto asking = static_cast<std::size_t>(AllVersions.back()) -
                      static_cast<std::size_t>(version) + 1;  // one query per version tried
  // With asking at 1 this expects 4 requests: one query and three pages. A second round of asking
  // would raise the count and fail here.
  ASSERT_EQ(posted.size(), asking + 3);
  for (std::size_t i = asking; i < posted.size(); ++i) EXPECT_EQ(posted[i], VersionValue(version));
}

TEST_P(OneVersionGateway, AutoAsksBeforeTheFirstPagesAndHoldsThemMeanwhile) {
  const auto version = GetParam();
  LoopbackGateway gw;
  gw.respondWith(versionedGateway(version));
  asio::io_context io;
  auto options = optionsFor(gw, "auto");
  // Five pages against a limit of four, so the pages waiting for the version also exceed what may
  // be in flight at once.
  options.maxInFlight = 4;
  Client client(io, options);
  std::vector<Done<SendResult>> sent;
  for (int i = 0; i < 5; ++i)
    client.async_send(Page::text("dev", "page " + std::to_string(i)),
                      [&](std::error_code error, SendResult result) {
                        sent.push_back({error, result});
                      });
  ASSERT_TRUE(runUntil(io, [&] { return sent.size() == 5; }));
  for (const auto& page : sent) EXPECT_FALSE(page.error) << page.result.text;
  // The gateway was asked once, before any page.
  const auto posted = versionsPosted(gw);
  const auto requests = gw.requests();
  std::size_t queries = 0;
  // Queries are recognised by their element in the body, wherever they stand in the sequence.
  for (const auto& request : requests)
    if (request.body.find("<wctp-VersionQuery") != std::string::npos) ++queries;
  EXPECT_EQ(queries,
            static_cast<std::size_t>(AllVersions.back()) - static_cast<std::size_t>(version) + 1);
  // Proves the order as well: if a page had gone out before the last query, a query would sit at
  // or beyond this index and fail the wctp-SubmitRequest check.
  for (std::size_t i = queries; i < requests.size(); ++i) {
    EXPECT_EQ(posted[i], VersionValue(version));
    EXPECT_THAT(requests[i].body, HasSubstr("<wctp-SubmitRequest>"));
  }
}

TEST_P(OneVersionGateway, RefusesTheDocumentsOfOtherVersions) {
  const auto version = GetParam();
  LoopbackGateway gw;
  gw.respondWith(versionedGateway(version));
  asio::io_context io;
  // A fixed version that matches neither parameter of the suite, so both gateways refuse the page.
  Client client(io, optionsFor(gw, "1.0"));
  std::optional<Done<SendResult>> sent;
  client.async_send(Page::text("dev", "Hi"), into(sent));
  ASSERT_TRUE(runUntil(io, [&] { return sent.has_value(); }));
  // The gateway's top-level failure arrives as Refused, with its code and text kept in the result.
  EXPECT_EQ(sent->error, ClientError::Refused);
  EXPECT_EQ(sent->result.code, 300);
  EXPECT_EQ(sent->result.text, "Unsupported WCTP version");
}

INSTANTIATE_TEST_SUITE_P(Versions, OneVersionGateway,
                         ::testing::Values(ProtocolVersion::V1_1, ProtocolVersion::V1_3),
                         [](const auto& info) {
                           // Test names must be unique within a suite, so a third version in
                           // Values needs its own name here; anything but V1_1 is now called
                           // OnlyV1_3.
                           return info.param == ProtocolVersion::V1_1 ? "OnlyV1_1" : "OnlyV1_3";
                         });

TEST(ClientMulti, FiveRecipientsOfWhichTwoFail) {
  LoopbackGateway gw;
  // The listed recipients are the ones this gateway fails; the others are accepted.
  gw.respondWith(versionedGateway(ProtocolVersion::V1_3, {"pager-2", "pager-4"}));
  asio::io_context io;
  Client client(io, optionsFor(gw, "1.3"));
  std::optional<Done<MultiResult>> sent;
  client.async_send_multi(
      MultiPage::text({"pager-1", "pager-2", "pager-3", "pager-4", "pager-5"}, "Fire, hall B"),
      into(sent));
  ASSERT_TRUE(runUntil(io, [&] { return sent.has_value(); }));
  // Two failed recipients don't make the call an error: the message as a whole is accepted, and
  // failures show only in the recipients' entries.
  EXPECT_FALSE(sent->error) << sent->result.text;
  EXPECT_EQ(sent->result.status, WCTPAccepted);
  EXPECT_FALSE(sent->result.messageId.empty());
  // Compared as a whole, so order counts too: one entry per recipient, in the order the page named
  // them.
  EXPECT_EQ(sent->result.recipients,
            (RecipientResults{{"pager-1", WCTPAccepted, 200, "Accepted"},
                              {"pager-2", WCTPSubmitFailed, 401, "Invalid recipient"},
                              {"pager-3", WCTPAccepted, 200, "Accepted"},
                              {"pager-4", WCTPSubmitFailed, 401, "Invalid recipient"},
                              {"pager-5", WCTPAccepted, 200, "Accepted"}}));
  // One request carries all five recipients; the client doesn't split the page into single
  // submissions.
  ASSERT_EQ(gw.requestCount(), 1u);
  EXPECT_THAT(gw.requests()[0].body, HasSubstr("<wctp-SendMsgMulti>"));
}

TEST(ClientMulti, AVersionWithoutTheDocumentSendsNothing) {
  LoopbackGateway gw;
  asio::io_context io;
  Client client(io, optionsFor(gw, "1.1"));
  std::optional<Done<MultiResult>> sent;
  client.async_send_multi(MultiPage::text({"a", "b"}, "Hi"), into(sent));
  ASSERT_TRUE(runUntil(io, [&] { return sent.has_value(); }));
  // The error still comes through the callback, so the loop has to run although no request is
  // posted.
  EXPECT_EQ(sent->error, ClientError::InvalidPage);
  EXPECT_THAT(sent->result.text, HasSubstr("WCTP 1.1 has no wctp-SendMsgMulti"));
  EXPECT_EQ(gw.requestCount(), 0u);
}

// The constructor itself throws, so no gateway is started and the loop never runs.
TEST(ClientVersions, AnUnknownVersionOptionIsRefused) {
  asio::io_context io;
  ClientOptions options;
  options.url = "127.0.0.1:1/wctp";
  options.version = "1.4";
  EXPECT_THROW(Client(io, options), std::invalid_argument);
}

}  // namespace
}  // namespace wctp
