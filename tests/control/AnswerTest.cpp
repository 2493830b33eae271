// What real gateways answer, for each kind of submission: exactly one outcome (its event, or
// Error "WCTPSubmit"), with the gateway's code and the HTTP status readable inside it.
#include <gmock/gmock.h>

#include <array>

#include "fakes/Fakes.h"
#include "support/ControlFixture.h"

namespace wctp::testing {
namespace {

using ::testing::ElementsAre;

/// Records, at each outcome or Error, the codes the control shows at that moment.
class CodeRecordingEvents : public RecordingEvents {
 public:
  // The defaulted comparison lets ElementsAre match both codes as one value.
  struct Codes {
    std::int32_t result, http;
    friend bool operator==(const Codes&, const Codes&) = default;
  };

  // The base class records the event first and note() then adds the codes, so for the events
  // overridden here the two lists grow in step and codes[i] belongs to events[i]. An event that is
  // not overridden, such as LookupResponse, adds no codes.
  void SubmitResponse(const Text& Msg, WCTPSendStatus Status) override {
    RecordingEvents::SubmitResponse(Msg, Status);
    note();
  }
  void TransientSubmitResponse(const Text& Msg, const Text& TrackingNumber,
                               WCTPSendStatus Status) override {
    RecordingEvents::TransientSubmitResponse(Msg, TrackingNumber, Status);
    note();
  }
  void TransientQueryResponse(const Text& Msg) override {
    RecordingEvents::TransientQueryResponse(Msg);
    note();
  }
  void TransientQueryResponseBinary(const Text& Msg, const ByteArray& bData) override {
    RecordingEvents::TransientQueryResponseBinary(Msg, bData);
    note();
  }
  // An answer without usable WCTP ends in Error rather than in a response event, so its codes have
  // to be noted as well.
  void Error(const Text& Task, std::int32_t ErrNum, const Text& ErrDesc) override {
    RecordingEvents::Error(Task, ErrNum, ErrDesc);
    note();
  }

  // The control is built with a reference to these events and so cannot exist before them; the
  // pointer is filled in afterwards. It must be set before an event arrives, because note() uses
  // it unchecked.
  const WctpControl* control = nullptr;
  std::vector<Codes> codes;

 private:
  // Reads the codes while the control is still inside the event call, which proves that they are
  // set before the event is raised and not just after it.
  void note() { codes.push_back({control->LastResultCode(), control->LastHttpStatus()}); }
};

// The values 0, 1 and 2 are indexes into KindNames and into the arrays of AnswerCase, so the order
// must be the same in each. The enum is unscoped so that it can serve as an index without a cast.
enum Kind { Send, Transient, Query };
constexpr std::array<const char*, 3> KindNames = {"Send", "Transient", "Query"};

/// One answer, as each kind of submission receives it (the same body unless one is given).
struct AnswerCase {
  // Becomes part of the generated test name, so it must be unique in the table and made of
  // letters, digits and underscores.
  const char* name;
  Text headers;
  std::array<Text, 3> bodies;
  std::array<Event, 3> outcomes;
  // The result code is the gateway's own and may differ by kind, while one HTTP status is enough
  // for the row because the three kinds get the same headers.
  std::array<std::int32_t, 3> codes;
  std::int32_t status;
};

Text confirmation(const Text& inner) {
  return wctpDocument("<wctp-Confirmation>" + inner + "</wctp-Confirmation>");
}
Text clientResponse(const Text& inner) {
  return wctpDocument("<wctp-SubmitClientResponse>" + inner + "</wctp-SubmitClientResponse>");
}
Text queryResponse(const Text& inner) {
  return wctpDocument("<wctp-ClientQueryResponse>" + inner + "</wctp-ClientQueryResponse>");
}
std::array<Text, 3> same(const Text& body) {
  return {body, body, body};
}

// Must stand above the tables: globals of one source file are initialised from top to bottom, and
// a row that used a text defined further down would read it before it was built.
const Text Ok = "HTTP/1.1 200 OK\r\n";
const Text SelfClosingFailure = R"(<wctp-Failure errorCode="403" errorText="Invalid recipient"/>)";
const Text TopLevelFailure =
    wctpDocument(R"(<wctp-Failure errorCode="302" errorText="XML parse error"/>)");
// Each carriage return and each line feed turns into a blank in an error description, which is why
// two blanks stand between the tags in the expected text of the Http500WithHtml row.
const Text Html = "<html><body>\r\n<h1>Internal Server Error</h1>\r\n</body></html>";

// Recorded arguments are texts, in the order task, number, description, hence the conversion of
// the number.
Event submitError(std::int32_t number, const Text& description) {
  return {"Error", {"WCTPSubmit", std::to_string(number), description}};
}
std::array<Event, 3> everyKind(const Event& e) {
  return {e, e, e};
}

// A WCTP answer decides the outcome even under HTTP 400, and its code is the one reported. Without
// one the submission ends in Error, numbered with the HTTP status, or with 0 when the status was
// 200, and the result code stays 0. The query column of the first row also has code 0, since its
// answer carries no code. The redirect row has a header name in lower case and a blank after its
// value, and the description must show the value trimmed.
const AnswerCase AnswerCases[] = {
    {"SelfClosingSuccess",
     Ok,
     {confirmation(R"(<wctp-Success successCode="200" successText="OK"/>)"),
      clientResponse(
          R"(<wctp-ClientSuccess successCode="200" successText="OK" trackingNumber="T1"/>)"),
      queryResponse("<wctp-NoMessages/>")},
     {Event{"SubmitResponse", {"OK ... ", "1"}},
      Event{"TransientSubmitResponse", {"OK ... ", "T1", "1"}},
      Event{"TransientQueryResponse", {""}}},
     {200, 200, 0},
     200},
    {"SelfClosingFailure",
     Ok,
     {confirmation(SelfClosingFailure), clientResponse(SelfClosingFailure),
      queryResponse(SelfClosingFailure)},
     {Event{"SubmitResponse", {"Invalid recipient ... ", "0"}},
      Event{"TransientSubmitResponse", {"Invalid recipient ... ", "", "0"}},
      Event{"TransientQueryResponse", {"Invalid recipient ... "}}},
     {403, 403, 403},
     200},
    {"TopLevelFailure",
     Ok,
     same(TopLevelFailure),
     {Event{"SubmitResponse", {"XML parse error ... ", "0"}},
      Event{"TransientSubmitResponse", {"XML parse error ... ", "", "0"}},
      Event{"TransientQueryResponse", {"StatusInfoFailure:XML parse error ... "}}},
     {302, 302, 302},
     200},
    {"Http500WithHtml",
     "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/html\r\n",
     same(Html),
     everyKind(submitError(500,
                           "HTTP/1.1 500 Internal Server Error: <html><body>  "
                           "<h1>Internal Server Error</h1>  </body></html>")),
     {0, 0, 0},
     500},
    {"RedirectNamesItsLocation",
     "HTTP/1.1 302 Found\r\nlocation: https://gw.example/login \r\n",
     same("securityCode required"),
     everyKind(submitError(302,
                           "HTTP/1.1 302 Found (Location: https://gw.example/login): "
                           "securityCode required")),
     {0, 0, 0},
     302},
    {"Http401Empty",
     "HTTP/1.1 401 Unauthorized\r\n",
     same(""),
     everyKind(submitError(401, "HTTP/1.1 401 Unauthorized, empty body")),
     {0, 0, 0},
     401},
    {"PlainText",
     Ok,
     same("Service temporarily unavailable\n"),
     everyKind(submitError(0, "HTTP/1.1 200 OK: Service temporarily unavailable ")),
     {0, 0, 0},
     200},
    {"WctpFailureWithHttp400",
     "HTTP/1.1 400 Bad Request\r\n",
     {confirmation(SelfClosingFailure), clientResponse(SelfClosingFailure),
      queryResponse(SelfClosingFailure)},
     {Event{"SubmitResponse", {"Invalid recipient ... ", "0"}},
      Event{"TransientSubmitResponse", {"Invalid recipient ... ", "", "0"}},
      Event{"TransientQueryResponse", {"Invalid recipient ... "}}},
     {403, 403, 403},
     400},
};

class AnswerTest : public ::testing::TestWithParam<std::tuple<AnswerCase, Kind>> {
 protected:
  // Declaration order matters: the control is built from the platform and the events, so it comes
  // last, is constructed after them and is destroyed first.
  fakes::FakePlatform platform;
  CodeRecordingEvents events;
  WctpControl control{platform.components(), events};

  void SetUp() override { events.control = &control; }

  // Returns void because ASSERT_EQ requires it. A result of 1 means that the submission was taken
  // and now waits for its answer, which the test gives through platform.submit.
  void submit(Kind kind) {
    Text msgId;
    switch (kind) {
      case Send:
        ASSERT_EQ(control.SendMsg(msgId, "pager", 0, "hello"), 1);
        break;
      case Transient:
        ASSERT_EQ(control.SendTransientMsg("pager", 0, "hello"), 1);
        break;
      case Query:
        ASSERT_EQ(control.SendTransientQuery("pager", "T1"), 1);
        break;
    }
  }
};

TEST_P(AnswerTest, EndsInOneOutcomeWithItsCodes) {
  const auto& [c, kind] = GetParam();
  submit(kind);
  // Body first, headers second, the reverse of their order in AnswerCase. The fake delivers the
  // answer at once, so the outcome can be checked on the next line without waiting.
  platform.submit->answer(c.bodies[kind], c.headers);
  // ElementsAre with one element also rules out a second event, such as an Error following the
  // response.
  EXPECT_THAT(events.events, ElementsAre(c.outcomes[kind]));
  EXPECT_THAT(events.codes, ElementsAre(CodeRecordingEvents::Codes{c.codes[kind], c.status}));
  // The codes stay readable after the event, until the next answer.
  EXPECT_EQ(control.LastResultCode(), c.codes[kind]);
  EXPECT_EQ(control.LastHttpStatus(), c.status);
  // Once answered, the control must count as idle.
  EXPECT_EQ(control.StillExecuting(), WctpFalse);
}

// Combines eight answers with three kinds into 24 tests. The name joins both parts, so the query
// column of the Http401Empty row runs as Http401EmptyQuery.
INSTANTIATE_TEST_SUITE_P(Gateways, AnswerTest,
                         ::testing::Combine(::testing::ValuesIn(AnswerCases),
                                            ::testing::Values(Send, Transient, Query)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  KindNames[std::get<1>(info.param)];
                         });

// Gateways answer in more shapes than one; each operation posted ends in its own outcome event
// whatever the shape: a row per shape, a column per operation.
enum Operation { SendOp, TransientOp, QueryOp, LookupOp };
// Indexed by Operation, as are the outcomes of a ShapeCase, so a new operation needs an entry in
// each at the same place.
constexpr std::array<const char*, 4> OperationNames = {"Send", "Transient", "Query", "Lookup"};

struct ShapeCase {
  const char* name;
  Text answer;
  std::array<Event, 4> outcomes;
  Operation shapeOf;  ///< the operation whose answer has this shape
};

// The message id L1 and the recipient pager are the same as those ShapeTest submits, so the lookup
// column can expect them in each row, including the rows whose answer names neither.
Text lookupResponse(const Text& inner) {
  return wctpDocument(
      "<wctp-LookupResponse responseToMessageID=\"L1\">"
      "<wctp-Recipient recipientID=\"pager\"/>" +
      inner + "</wctp-LookupResponse>");
}

// Read across a row, the text and status stay the same and only the event changes. Details appear
// just where the answer has them: the tracking number T1 reaches the transient event alone, and
// the length 80 the lookup event alone. An answer without a failure counts as status 1, even when
// it has no text, as in the last row.
const ShapeCase ShapeCases[] = {
    {"ConfirmationSuccess",
     confirmation(
         R"(<wctp-Success successCode="200" successText="Accepted">queued</wctp-Success>)"),
     {Event{"SubmitResponse", {"Accepted ... queued", "1"}},
      Event{"TransientSubmitResponse", {"Accepted ... queued", "", "1"}},
      Event{"TransientQueryResponse", {"Accepted ... queued"}},
      Event{"LookupResponse", {"L1", "pager", "1", "0", "0", "0", "Accepted ... queued"}}},
     SendOp},
    {"ConfirmationFailure",
     confirmation(SelfClosingFailure),
     {Event{"SubmitResponse", {"Invalid recipient ... ", "0"}},
      Event{"TransientSubmitResponse", {"Invalid recipient ... ", "", "0"}},
      Event{"TransientQueryResponse", {"Invalid recipient ... "}},
      Event{"LookupResponse", {"L1", "pager", "0", "0", "0", "0", "Invalid recipient ... "}}},
     SendOp},
    {"ClientResponseSuccess",
     clientResponse(
         R"(<wctp-ClientSuccess successCode="200" successText="OK" trackingNumber="T1"/>)"),
     {Event{"SubmitResponse", {"OK ... ", "1"}},
      Event{"TransientSubmitResponse", {"OK ... ", "T1", "1"}},
      Event{"TransientQueryResponse", {"OK ... "}},
      Event{"LookupResponse", {"L1", "pager", "1", "0", "0", "0", "OK ... "}}},
     TransientOp},
    {"QueryResponse",
     queryResponse("<wctp-ClientMessage><wctp-ClientStatusInfo><wctp-Notification "
                   "type=\"DELIVERED\"/></wctp-ClientStatusInfo></wctp-ClientMessage>"),
     {Event{"SubmitResponse", {"StatusInfo:DELIVERED\r", "1"}},
      Event{"TransientSubmitResponse", {"StatusInfo:DELIVERED\r", "", "1"}},
      Event{"TransientQueryResponse", {"StatusInfo:DELIVERED\r"}},
      Event{"LookupResponse", {"L1", "pager", "1", "0", "0", "0", "StatusInfo:DELIVERED\r"}}},
     QueryOp},
    {"LookupResponse",
     lookupResponse(R"(<wctp-LookupData maxMessageLength="80"/>)"),
     {Event{"SubmitResponse", {"", "1"}}, Event{"TransientSubmitResponse", {"", "", "1"}},
      Event{"TransientQueryResponse", {""}},
      Event{"LookupResponse", {"L1", "pager", "1", "80", "0", "0", ""}}},
     LookupOp},
};

class ShapeTest : public ::testing::TestWithParam<std::tuple<ShapeCase, Operation>> {
 protected:
  fakes::FakePlatform platform;
  RecordingEvents events;
  WctpControl control{platform.components(), events};
};

TEST_P(ShapeTest, EachOperationEndsInItsOwnOutcome) {
  const auto& [c, operation] = GetParam();
  // Given beforehand because the lookup event repeats it; a generated id could not be written into
  // the table.
  Text msgId = "L1";
  switch (operation) {
    case SendOp:
      ASSERT_EQ(control.SendMsg(msgId, "pager", 0, "hello"), 1);
      break;
    case TransientOp:
      ASSERT_EQ(control.SendTransientMsg("pager", 0, "hello"), 1);
      break;
    case QueryOp:
      ASSERT_EQ(control.SendTransientQuery("pager", "T1"), 1);
      break;
    case LookupOp:
      ASSERT_EQ(control.LookupSubscriber(msgId, "pager"), 1);
      break;
  }
  platform.submit->answer(c.answer);
  EXPECT_THAT(events.events, ElementsAre(c.outcomes[operation]));
}

// Five shapes by four operations give 20 tests, with names such as QueryResponseToLookup.
INSTANTIATE_TEST_SUITE_P(Shapes, ShapeTest,
                         ::testing::Combine(::testing::ValuesIn(ShapeCases),
                                            ::testing::Values(SendOp, TransientOp, QueryOp,
                                                              LookupOp)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "To" +
                                  OperationNames[std::get<1>(info.param)];
                         });

// With a document of the host's own the control has no operation of its own to go by, so the shape
// of the answer picks the event. The row's shapeOf selects the matching column:
// ClientResponseSuccess points to TransientOp, so TransientSubmitResponse is expected. Names alone
// are compared, not arguments.
TEST(ShapeOfOwnDocumentTest, ADocumentOfTheHostsOwnEndsInTheEventOfTheAnswersShape) {
  fakes::FakePlatform platform;
  RecordingEvents events;
  WctpControl control{platform.components(), events};
  // One control serves the whole table, so each answer must also free it for the next SubmitXML.
  // Clearing the events keeps the count of one meaningful.
  for (const auto& c : ShapeCases) {
    events.clear();
    ASSERT_EQ(control.SubmitXML(wctpDocument("<wctp-VersionQuery inquirer=\"me\"/>")), 1);
    platform.submit->answer(c.answer);
    ASSERT_EQ(events.events.size(), 1u) << c.name;
    EXPECT_EQ(events.events[0].name, c.outcomes[c.shapeOf].name) << c.name;
  }
}

// Reuses the members and submit() of AnswerTest under a name of its own, because a suite cannot
// mix TEST_F with TEST_P. These tests have no parameter, so GetParam() must not be called in them.
class OwnDocumentTest : public AnswerTest {};

TEST_F(OwnDocumentTest, AFailureOutsideAConfirmationEndsADocumentOfTheHostsOwnInError) {
  ASSERT_EQ(control.SubmitXML(wctpDocument("<wctp-VersionQuery inquirer=\"me\"/>")), 1);
  platform.submit->answer(TopLevelFailure);
  // The same failure ends a submission of a known kind in that kind's event with status 0. Here
  // neither the request nor the answer's shape names an event, so Error carries the gateway's code
  // 302 and its text.
  EXPECT_THAT(events.events, ElementsAre(submitError(302, "XML parse error ... ")));
}

// The first answer leaves 403 and 400 behind. The second submission gets no answer at all, so both
// codes must be back at 0 instead of describing the earlier one.
TEST_F(OwnDocumentTest, AFailedRequestLeavesNoCodesOfAnEarlierAnswer) {
  submit(Send);
  platform.submit->answer(confirmation(SelfClosingFailure), "HTTP/1.1 400 Bad Request\r\n");
  submit(Send);
  platform.submit->fail(7, "Couldn't connect to server");
  EXPECT_EQ(control.LastResultCode(), 0);
  EXPECT_EQ(control.LastHttpStatus(), 0);
}

TEST_F(OwnDocumentTest, ALongAnswerIsDescribedInAtMost200Characters) {
  submit(Send);
  // The status line with its colon and blank takes 26 characters, the two control characters
  // become two blanks, and 172 of the 1000 x's fill up the 200. The limit thus covers the whole
  // description, not just the body.
  platform.submit->answer("\x01\x7f" + Text(1000, 'x'), "HTTP/1.1 502 Bad Gateway\r\n");
  ASSERT_EQ(events.events.size(), 1u);
  const auto& description = events.events[0].args[2];
  EXPECT_EQ(description.size(), 200u);
  EXPECT_EQ(description.substr(0, 26), "HTTP/1.1 502 Bad Gateway: ");
  EXPECT_EQ(description.substr(26, 3), "  x");
}

}  // namespace
}  // namespace wctp::testing
