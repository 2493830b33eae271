// Answers to transient submissions and status queries.
#include <gmock/gmock.h>

#include "Base64/Base64.h"
#include "support/ControlFixture.h"

namespace wctp::testing {
namespace {

// The inner markup goes in as given, without escaping, so callers hand over complete elements. The
// line breaks around it are part of the document and must not show up in the expected event text.
Text clientResponse(const Text& inner) {
  return wctpDocument("<wctp-SubmitClientResponse>\r\n" + inner +
                      "\r\n</wctp-SubmitClientResponse>");
}

// Each section brings its own closing line break, since none is added before the end tag. An empty
// text gives a response without any client message.
Text queryResponse(const Text& sections) {
  return wctpDocument("<wctp-ClientQueryResponse>\r\n" + sections + "</wctp-ClientQueryResponse>");
}

// The type lands in an attribute unescaped and is expected back in the same letter case:
// "delivered" becomes "StatusInfo:delivered\r" in the event, while "QUEUED" stays in capitals.
Text statusSection(const Text& type) {
  return "<wctp-ClientMessage>\r\n<wctp-ClientStatusInfo>\r\n<wctp-Notification type=\"" + type +
         "\"/>\r\n</wctp-ClientStatusInfo>\r\n</wctp-ClientMessage>\r\n";
}

Text alphanumericReply(const Text& text) {
  return "<wctp-ClientMessage>\r\n<wctp-ClientMessageReply>\r\n<wctp-Payload>\r\n"
         "<wctp-Alphanumeric>" +
         text +
         "</wctp-Alphanumeric>\r\n</wctp-Payload>\r\n"
         "</wctp-ClientMessageReply>\r\n</wctp-ClientMessage>\r\n";
}

// Base64 lets bytes that XML text cannot hold travel in the payload: {1, 2, 0, 255} is written as
// AQIA/w==.
Text binaryReply(const ByteArray& bytes) {
  Text data;
  Base64Encode(bytes, data);
  return "<wctp-ClientMessage>\r\n<wctp-ClientMessageReply>\r\n<wctp-Payload>\r\n"
         "<wctp-TransparentData type=\"OPAQUE\" encoding=\"base64\">" +
         data +
         "</wctp-TransparentData>\r\n</wctp-Payload>\r\n</wctp-ClientMessageReply>\r\n"
         "</wctp-ClientMessage>\r\n";
}

struct TransientCase {
  const char* name;
  Text answer;
  // The whole event list in order, so a surplus event fails a case just as a missing one does.
  std::vector<Event> expected;
};

class TransientTest : public ControlFixture, public ::testing::WithParamInterface<TransientCase> {};

TEST_P(TransientTest, RaisesTheOutcome) {
  // A submission has to be under way before the fake can answer it, hence the hard assertion.
  ASSERT_EQ(control.SubmitXML("<doc/>"), 1);
  // The fake raises its state change inside this call, so the resulting events are compared right
  // after it without running a loop.
  platform.submit->answer(GetParam().answer);
  EXPECT_EQ(events.events, GetParam().expected);
}

// Successes and failures join the text attribute and the trimmed element content with " ... ":
// "Queued" and "\r\n  taken\r\n" give "Queued ... taken", followed by the tracking number and 1 or
// 0. A query adds one "\r"-ended entry per section, but a failure in one section replaces all the
// others. Any binary reply switches to the binary event, where the last data wins. The expected
// binary text is built with an explicit length of 4 because a plain literal would end at its zero
// byte.
INSTANTIATE_TEST_SUITE_P(
    Answers, TransientTest,
    ::testing::Values(
        TransientCase{
            "ClientSuccess",
            clientResponse("<wctp-ClientSuccess successCode=\"200\" successText=\"Queued\" "
                           "trackingNumber=\"T42\">\r\n  taken\r\n</wctp-ClientSuccess>"),
            {{"TransientSubmitResponse", {"Queued ... taken", "T42", "1"}}}},
        TransientCase{
            "ClientSuccessWithoutTrackingNumber",
            clientResponse("<wctp-ClientSuccess successText=\"Queued\">x</wctp-ClientSuccess>"
                           "<other attr=\"unrelated\"/>"),
            {{"TransientSubmitResponse", {"Queued ... x", "", "1"}}}},
        TransientCase{
            "ClientFailure",
            clientResponse(
                "<wctp-Failure errorCode=\"401\" errorText=\"Unknown\">\tno\t</wctp-Failure>"),
            {{"TransientSubmitResponse", {"Unknown ... no", "", "0"}}}},
        TransientCase{
            "QueryWithoutMessages", queryResponse(""), {{"TransientQueryResponse", {""}}}},
        TransientCase{"StatusThenReply",
                      queryResponse(statusSection("delivered") + alphanumericReply(" Yes ")),
                      {{"TransientQueryResponse", {"StatusInfo:delivered\rMessageReply:Yes\r"}}}},
        TransientCase{"TwoNotifications",
                      queryResponse(statusSection("QUEUED") + statusSection("read")),
                      {{"TransientQueryResponse", {"StatusInfo:QUEUED\rStatusInfo:read\r"}}}},
        TransientCase{
            "FailureInsideOneSectionFailsTheWhole",
            queryResponse(
                statusSection("queued") +
                "<wctp-ClientMessage><wctp-ClientStatusInfo>"
                "<wctp-Failure errorCode=\"604\" errorText=\"Gone\"> expired </wctp-Failure>"
                "</wctp-ClientStatusInfo></wctp-ClientMessage>" +
                alphanumericReply("No")),
            {{"TransientQueryResponse", {"Gone ... expired"}}}},
        TransientCase{"MixedRepliesKeepTheBinaryOne",
                      queryResponse(alphanumericReply("Yes") + binaryReply({1, 2, 0, 255})),
                      {{"TransientQueryResponseBinary",
                        {"MessageReply:Yes\r", Text("\x01\x02\x00\xff", 4)}}}},
        TransientCase{"TwoBinaryRepliesGiveTheSecond",
                      queryResponse(binaryReply({'a'}) + binaryReply({'b', 'c'})),
                      {{"TransientQueryResponseBinary", {"", "bc"}}}},
        TransientCase{
            "BinaryReplyWithoutData",
            queryResponse("<wctp-ClientMessage><wctp-ClientMessageReply></"
                          "wctp-ClientMessageReply></wctp-ClientMessage>"),
            {{"Error",
              {"Internal ProcessClientQueryResponse", "5", "Invalid procedure call or argument"}},
             {"TransientQueryResponseBinary", {"", ""}}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wctp::testing
