// A host's handler may send again, throw, or destroy the control inside any event.
#include <gmock/gmock.h>

#include "support/ControlFixture.h"

namespace wctp::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Announces exactly body.size() bytes, so the server sees a complete request in one arrival; a
// body of 5 characters gets "Content-Length: 5".
Text post(const Text& body) {
  return "POST /wctp HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

// The element name is the one variable part. A submit header and a response header get the same
// ids here, "m0", "dev" and "me".
Text header(const Text& element) {
  return "<" + element +
         " responseToMessageID=\"m0\"><wctp-Originator senderID=\"dev\"/>"
         "<wctp-Recipient recipientID=\"me\"/></" +
         element + ">";
}

/// An incoming operation, without the document around it.
Text incoming(const Text& operation, const Text& payload) {
  // A reply is the one operation that needs a response header; any other name gets a submit
  // header.
  const bool reply = operation == "wctp-MessageReply";
  return "<" + operation + ">" + header(reply ? "wctp-ResponseHeader" : "wctp-SubmitHeader") +
         "<wctp-Payload>" + payload + "</wctp-Payload></" + operation + ">";
}

const Text TextPayload = "<wctp-Alphanumeric>hi</wctp-Alphanumeric>";
// The payload element decides the event: the cases below that carry this one end in the Binary
// variant of their event, those with TextPayload in the plain one.
const Text BinaryPayload =
    "<wctp-TransparentData type=\"OPAQUE\" encoding=\"base64\">SGk=</wctp-TransparentData>";
// A whole operation with a header of its own and no payload, so it goes to postToServer without
// passing through incoming().
const Text StatusInfo = "<wctp-StatusInfo>" + header("wctp-ResponseHeader") +
                        "<wctp-Notification type=\"DELIVERED\"/></wctp-StatusInfo>";

Text clientMessages(const Text& inner) {
  return wctpDocument("<wctp-ClientQueryResponse><wctp-ClientMessage>" + inner +
                      "</wctp-ClientMessage></wctp-ClientQueryResponse>");
}

/// Brings the control to the point where the last call raises the event.
using Trigger = std::function<void(fakes::FakePlatform&, WctpControl&)>;

// Captures its arguments by value: the trigger is stored in Cases and runs long after the
// temporaries that built the answer are gone.
Trigger sendThenAnswer(const Text& answer, bool transient = false) {
  return [answer, transient](fakes::FakePlatform& platform, WctpControl& control) {
    Text id = "m1";
    if (transient) {
      control.SendTransientMsg("dev", 0, "hello");
    } else {
      control.SendMsg(id, "dev", 0, "hello");
    }
    // The event comes from inside this call, and the handler may have destroyed the control by the
    // time it returns, so nothing may follow that uses the reference.
    platform.submit->answer(answer);
  };
}

// The same answer channel as a submission: the query also goes out through platform.submit.
Trigger queryThenAnswer(const Text& answer) {
  return [answer](fakes::FakePlatform& platform, WctpControl& control) {
    control.SendTransientQuery("dev", "t1");
    platform.submit->answer(answer);
  };
}

Trigger postToServer(const Text& operation) {
  return [operation](fakes::FakePlatform& platform, WctpControl& control) {
    control.WCTPServer(WCTPServerStart, 8080);
    // 7 is the id of the connection request, not a slot. The first free slot takes it, which is
    // why the data arrives on slot 1.
    platform.server->connectionRequest(7);
    platform.server->dataArrival(1, post(wctpDocument(operation)));
  };
}

Trigger pollAnswered(const Text& message) {
  return [message](fakes::FakePlatform& platform, WctpControl& control) {
    control.WCTPPolling(WCTPPollingStart);
    // The clock moves on before the timer ticks, an order kept by every polling trigger in this
    // file.
    platform.clock->advanceSeconds(1);
    platform.pollTimer->tick();
    platform.poll->answer(wctpDocument("<wctp-PollResponse><wctp-Message sequenceNo=\"5\">" +
                                       message + "</wctp-Message></wctp-PollResponse>"));
  };
}

struct ReentryCase {
  // Becomes the suffix of the test name, so it must be unique and made of letters and digits. The
  // event need not be unique: several rows share "Error" or "DebugData".
  const char* name;
  const char* event;  ///< the event inside which the host destroys the control
  Trigger trigger;
};

// Built during static initialisation from TextPayload, BinaryPayload and StatusInfo.
// Namespace-scope objects of one source file are initialised in the order they are written, so
// this table has to stay below those strings or it would read them before they exist.
const ReentryCase Cases[] = {
    {"SubmitResponse", "SubmitResponse",
     sendThenAnswer(
         wctpDocument("<wctp-Confirmation><wctp-Success successText=\"ok\">x</wctp-Success>"
                      "</wctp-Confirmation>"))},
    {"TransientSubmitResponse", "TransientSubmitResponse",
     sendThenAnswer(wctpDocument("<wctp-SubmitClientResponse><wctp-ClientSuccess "
                                 "successText=\"ok\" trackingNumber=\"t\">x</wctp-ClientSuccess>"
                                 "</wctp-SubmitClientResponse>"),
                    true)},
    {"TransientQueryResponse", "TransientQueryResponse",
     queryThenAnswer(clientMessages("<wctp-ClientStatusInfo><wctp-Notification type=\"READ\"/>"
                                    "</wctp-ClientStatusInfo>"))},
    {"TransientQueryResponseBinary", "TransientQueryResponseBinary",
     queryThenAnswer(clientMessages("<wctp-ClientMessageReply><wctp-Payload>" + BinaryPayload +
                                    "</wctp-Payload></wctp-ClientMessageReply>"))},
    {"LookupResponse", "LookupResponse",
     [](fakes::FakePlatform& platform, WctpControl& control) {
       // The same id stands in responseToMessageID of the answer below, which ties the answer to
       // this lookup.
       Text id = "L1";
       control.LookupSubscriber(id, "dev");
       platform.submit->answer(wctpDocument(
           "<wctp-LookupResponse responseToMessageID=\"L1\"><wctp-Recipient recipientID=\"dev\"/>"
           "<wctp-LookupData maxMessageLength=\"80\"/></wctp-LookupResponse>"));
     }},
    {"DebugDataOfASubmission", "DebugData",
     [](fakes::FakePlatform&, WctpControl& control) {
       // On before the send, so the event is raised inside SendMsg itself and no answer is needed.
       control.DebugFlag(WctpTrue);
       Text id;
       control.SendMsg(id, "dev", 0, "hello");
     }},
    {"DebugDataOfAnAnswer", "DebugData",
     [](fakes::FakePlatform& platform, WctpControl& control) {
       Text id;
       control.SendMsg(id, "dev", 0, "hello");
       // Switched on only after the send. Earlier, the submission would raise DebugData first and
       // the control would be gone before the answer under test arrived.
       control.DebugFlag(WctpTrue);
       platform.submit->answer("");
     }},
    {"ErrorOfTheSubmitChannel", "Error",
     [](fakes::FakePlatform& platform, WctpControl& control) {
       Text id;
       control.SendMsg(id, "dev", 0, "hello");
       platform.submit->fail(7, "Couldn't connect");
     }},
    {"ErrorOfASubmissionThatCannotStart", "Error",
     [](fakes::FakePlatform& platform, WctpControl& control) {
       // Has to be set before SendMsg: the failure then comes while the request is being started,
       // so the control is destroyed inside the host's own call and not in a later callback.
       platform.submit->executeFails = wctp::Error(35750, "bad URL");
       Text id;
       control.SendMsg(id, "dev", 0, "hello");
     }},
    {"ErrorOfThePollChannel", "Error",
     [](fakes::FakePlatform& platform, WctpControl& control) {
       control.WCTPPolling(WCTPPollingStart);
       platform.clock->advanceSeconds(1);
       platform.pollTimer->tick();
       platform.poll->fail(7, "Couldn't connect");
     }},
    {"ErrorOfAPollThatCannotStart", "Error",
     [](fakes::FakePlatform& platform, WctpControl& control) {
       // Polling itself starts normally; the request fails to start at the tick, so the event is
       // raised inside the timer callback.
       platform.poll->executeFails = wctp::Error(35750, "bad URL");
       control.WCTPPolling(WCTPPollingStart);
       platform.clock->advanceSeconds(1);
       platform.pollTimer->tick();
     }},
    {"ErrorOfAServerConnection", "Error",
     [](fakes::FakePlatform& platform, WctpControl& control) {
       control.WCTPServer(WCTPServerStart, 8080);
       platform.server->connectionRequest(7);
       // Addressed to slot 1, which took request 7 above.
       platform.server->error(1, 10054, "Connection reset");
     }},
    {"NewMsgPosted", "NewMsg", postToServer(incoming("wctp-SubmitRequest", TextPayload))},
    {"NewMsgPolled", "NewMsg", pollAnswered(incoming("wctp-SubmitRequest", TextPayload))},
    {"NewMsgBinary", "NewMsgBinary", postToServer(incoming("wctp-SubmitRequest", BinaryPayload))},
    {"ReplyMsg", "ReplyMsg", postToServer(incoming("wctp-MessageReply", TextPayload))},
    {"ReplyMsgBinary", "ReplyMsgBinary",
     pollAnswered(incoming("wctp-MessageReply", BinaryPayload))},
    {"MsgStatusChange", "MsgStatusChange", postToServer(StatusInfo)},
};

// Holds the control by pointer, unlike a plain member, so that a handler can destroy it in the
// middle of an event.
class ReentryTest : public ::testing::TestWithParam<ReentryCase> {
 protected:
  fakes::FakePlatform platform;
  RecordingEvents events;
  // Declared last on purpose: the control is built from platform and events, and members are
  // destroyed in reverse order, so both outlive it even when no handler resets it.
  std::unique_ptr<WctpControl> control =
      std::make_unique<WctpControl>(platform.components(), events);
};

// Under AddressSanitizer a routine that goes on with a destroyed control fails here.
TEST_P(ReentryTest, DestroyingTheControlInsideTheEventEndsItsWorkCleanly) {
  const auto& c = GetParam();
  events.onEvent = [&](const Event& e) {
    // reset() clears the pointer before it runs the destructor, so the check for null below tells
    // whether the event was reached.
    if (e.name == c.event) control.reset();
  };
  c.trigger(platform, *control);
  EXPECT_EQ(control, nullptr) << c.event << " was not raised";
  // Fatal, because back() on an empty vector is undefined.
  ASSERT_FALSE(events.events.empty());
  EXPECT_EQ(events.events.back().name, c.event) << "nothing may be raised after the destruction";
}

INSTANTIATE_TEST_SUITE_P(EveryEvent, ReentryTest, ::testing::ValuesIn(Cases),
                         [](const auto& info) { return std::string(info.param.name); });

// These tests keep the control alive and look at what it does after the handler returns or throws.
class HandlerTest : public ControlFixture {
 protected:
  Text confirmation() const {
    return wctpDocument(
        "<wctp-Confirmation><wctp-Success successText=\"ok\">x</wctp-Success></wctp-Confirmation>");
  }
};

TEST_F(HandlerTest, ASubmissionInsideTheOutcomeGoesOut) {
  // -1 means that nothing has been sent from the handler yet. Without this guard the answer to the
  // second message would send a third, and so on.
  std::int16_t again = -1;
  events.onEvent = [&](const Event& e) {
    if (e.name != "SubmitResponse" || again != -1) return;
    Text id = "m2";
    again = control.SendMsg(id, "dev", 0, "second");
  };
  Text id = "m1";
  ASSERT_EQ(control.SendMsg(id, "dev", 0, "first"), 1);
  // Raises SubmitResponse, so the second SendMsg runs while the control is still working on the
  // first answer.
  platform.submit->answer(confirmation());
  EXPECT_EQ(again, 1);
  ASSERT_EQ(platform.submit->requests.size(), 2u);
  EXPECT_THAT(platform.submit->requests[1].body, HasSubstr("second"));
  // The second submission has no answer yet. Finishing off the first one must not clear the state
  // that belongs to the second.
  EXPECT_EQ(control.StillExecuting(), WctpTrue);
  platform.submit->answer(confirmation());
  EXPECT_EQ(events.named("SubmitResponse").size(), 2u);
  EXPECT_EQ(control.StillExecuting(), WctpFalse);
}

TEST_F(HandlerTest, AnExceptionOfAHandlerIsReportedAndTheRoutineGoesOn) {
  events.onEvent = [](const Event& e) {
    if (e.name == "SubmitResponse") throw std::runtime_error("host failed");
  };
  Text id = "m1";
  control.SendMsg(id, "dev", 0, "first");
  platform.submit->answer(confirmation());
  EXPECT_THAT(events.names(), ElementsAre("SubmitResponse", "Error"));
  // The exception turns into an Error event: the source names the event whose handler threw, 5 is
  // the number and what() gives the text.
  EXPECT_EQ(events.events[1], (Event{"Error", {"Internal SubmitResponse", "5", "host failed"}}));
  EXPECT_EQ(control.StillExecuting(), WctpFalse);
}

TEST_F(HandlerTest, AnExceptionOfTheErrorHandlerGoesNoFurther) {
  events.onEvent = [](const Event& e) {
    if (e.name == "Error") throw std::runtime_error("host failed");
  };
  Text id = "m1";
  control.SendMsg(id, "dev", 0, "first");
  // One Error is recorded and not two: an exception from the Error handler is swallowed, since
  // reporting it would call the same handler again.
  EXPECT_NO_THROW(platform.submit->fail(7, "Couldn't connect"));
  EXPECT_THAT(events.names(), ElementsAre("Error"));
}

TEST_F(HandlerTest, AnExceptionOfAMessageHandlerStillAnswersThePost) {
  events.onEvent = [](const Event& e) {
    if (e.name == "NewMsg") throw std::runtime_error("host failed");
  };
  // Runs the trigger by hand on the fixture's platform and control, here without destroying
  // anything.
  postToServer(incoming("wctp-SubmitRequest", TextPayload))(platform, control);
  EXPECT_THAT(events.names(), ElementsAre("NewMsg", "Error"));
  ASSERT_EQ(platform.server->element(1).sent.size(), 1u);
  // The peer still gets a confirmation: an exception in the host's handler does not turn the reply
  // into a failure.
  EXPECT_THAT(platform.server->element(1).sent[0], HasSubstr("<wctp-Confirmation>"));
}

}  // namespace
}  // namespace wctp::testing
