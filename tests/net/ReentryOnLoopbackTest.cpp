// A host that sends again or destroys the control inside an event, on the real platform.
#include <gmock/gmock.h>

#include <asio.hpp>

#include "support/ControlFixture.h"
#include "support/LoopbackGateway.h"
#include "support/RunLoop.h"

namespace wctp::testing {
namespace {

const std::string Accepted = wctpDocument(
    "<wctp-Confirmation><wctp-Success successCode=\"200\" successText=\"Accepted\">queued"
    "</wctp-Success></wctp-Confirmation>");

// Members are built in declaration order and destroyed in reverse, so io and events exist before
// control is constructed and are still there when it goes. Tests reset control early through the
// unique_ptr, and the fixture then has nothing left to destroy for it.
class ReentryOnLoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gateway.respondWith(Accepted);
    control->URL(gateway.url());
  }

  asio::io_context io;
  LoopbackGateway gateway;
  RecordingEvents events;
  std::unique_ptr<WctpControl> control = std::make_unique<WctpControl>(io, events);
};

TEST_F(ReentryOnLoopbackTest, ASubmissionInsideTheOutcomeGoesOutOnTheFreedChannel) {
  std::int16_t again = -1;
  events.onEvent = [&](const Event& e) {
    // The value -1 marks that no second send has been tried. The first SubmitResponse sends m2 and
    // sets again to 1; the SubmitResponse for m2 then returns here, so the exchange stops at two.
    if (e.name != "SubmitResponse" || again != -1) return;
    Text id = "m2";
    again = control->SendMsg(id, "dev", 0, "second");
  };
  Text id = "m1";
  ASSERT_EQ(control->SendMsg(id, "dev", 0, "first"), 1);
  ASSERT_TRUE(runUntil(io, [&] { return events.named("SubmitResponse").size() == 2; }))
      << ::testing::PrintToString(events.events);
  EXPECT_EQ(again, 1);
  ASSERT_EQ(gateway.requests().size(), 2u);
  EXPECT_THAT(gateway.requests()[1].body, ::testing::HasSubstr("second"));
}

TEST_F(ReentryOnLoopbackTest, DestroyingTheControlInsideTheOutcomeIsSafe) {
  events.onEvent = [&](const Event& e) {
    if (e.name == "SubmitResponse") control.reset();
  };
  Text id = "m1";
  ASSERT_EQ(control->SendMsg(id, "dev", 0, "first"), 1);
  ASSERT_TRUE(runUntil(io, [&] { return control == nullptr; }));
  // Further loop time lets a late event from the destroyed control reach the list, which must
  // still hold one name.
  settle(io);
  EXPECT_EQ(events.names(), std::vector<std::string>{"SubmitResponse"});
}

TEST_F(ReentryOnLoopbackTest, DestroyingTheControlInsideAServedMessageIsSafe) {
  events.onEvent = [&](const Event& e) {
    if (e.name == "NewMsg") control.reset();
  };
  ASSERT_EQ(control->WCTPServer(WCTPServerStart, 0), 1);
  // This replaces the gateway address from SetUp, so one control is both sender and receiver.
  // Destroying it in NewMsg also ends its own pending submission, hence no SubmitResponse is
  // expected.
  control->URL("127.0.0.1:" + std::to_string(control->ServerLocalPort()) + "/wctp");
  Text id = "m1";
  ASSERT_EQ(control->SendMsg(id, "host", 0, "to myself"), 1);
  ASSERT_TRUE(runUntil(io, [&] { return control == nullptr; }))
      << ::testing::PrintToString(events.events);
  settle(io);
  EXPECT_EQ(events.names(), std::vector<std::string>{"NewMsg"});
}

}  // namespace
}  // namespace wctp::testing
