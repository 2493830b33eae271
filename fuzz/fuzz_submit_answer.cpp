// The gateway's answer to a submission, from the transfer's pieces to the outcome event.
//
// Input: one setup byte (bit 0: DebugFlag; the other bits: the length of the body's pieces), then
// the answer body.
#include "Harness.h"

namespace wctp::fuzz {
namespace {

constexpr Names<4> OutcomeEvents = {"SubmitResponse", "TransientSubmitResponse",
                                    "TransientQueryResponse", "TransientQueryResponseBinary"};
constexpr Names<4> ReadingTasks = {"ProcessResponse", "ProcessConfirmation",
                                   "ProcessClientResponse", "ProcessClientQueryResponse"};

// The operation name that picks the interpreter: between the "<wctp-" after the operation's "<"
// and the next ">". Empty when no ">" follows, so that nothing is dispatched.
std::string_view dispatchedName(std::string_view answer) {
  const auto operation = answer.find("<wctp-Operation");
  const auto from = operation == std::string_view::npos ? 0 : operation + 1;
  const auto element = answer.find("<wctp-", from);
  // Without an element the search result 0 still has the 6 added: the name starts at the sixth.
  const auto name = element == std::string_view::npos ? 5 : element + 6;
  const auto end = answer.find('>', name);
  if (end == std::string_view::npos) return {};
  return answer.substr(name, end - name);
}

// The outcome events that the dispatched name must give: exactly one of these, or none.
std::vector<std::string_view> expectedOutcome(std::string_view name) {
  if (name == "Confirmation") return {"SubmitResponse"};
  if (name == "SubmitClientResponse") return {"TransientSubmitResponse"};
  if (name == "ClientQueryResponse")
    return {"TransientQueryResponse", "TransientQueryResponseBinary"};
  return {};
}

void checkStatuses(const testing::RecordingEvents& events) {
  for (const auto& e : events.events) {
    const std::string* status = nullptr;
    if (e.name == "SubmitResponse") status = &e.args[1];
    if (e.name == "TransientSubmitResponse") status = &e.args[2];
    if (status) check(*status == "0" || *status == "1", "an outcome status other than 0 or 1");
  }
}

}  // namespace
}  // namespace wctp::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wctp;
  using namespace wctp::fuzz;
  const Text input = asText(data, size);
  InputReader in(input);
  const auto setup = in.byte();
  const Text answer = in.rest();

  FuzzPlatform platform;
  platform.submit->pieceLength = pieceLengthOf(setup & 0xFE);
  testing::RecordingEvents events;
  WctpControl control(platform.components(), events);
  const bool debugging = (setup & 1) != 0;
  if (debugging) control.DebugFlag(WctpTrue);

  check(control.SubmitXML("<wctp-Operation/>") == 1, "an idle channel refused the document");
  platform.submit->answer(answer, "HTTP/1.1 200 OK\r\n");

  const auto outcomes = countOf(events, OutcomeEvents);
  check(outcomes <= 1, "more than one outcome event for one answer");
  const auto expected = expectedOutcome(dispatchedName(answer));
  check(outcomes == (expected.empty() ? 0u : 1u) && countOf(events, expected) == outcomes,
        "the outcome event does not match the operation of the answer");
  checkStatuses(events);
  checkReportedFailures(events, ReadingTasks);

  if (debugging) {
    const auto debug = events.named("DebugData");
    check(debug.size() == 3 && debug[2].args[1] == answer,
          "the answer did not reach the control whole, in order");
  }

  check(platform.submit->cancels == 1, "the transfer was not ended");
  check(control.StillExecuting() == WctpFalse, "the channel is still busy after the answer");
  check(control.SubmitXML("<wctp-Operation/>") == 1, "the channel refused the next document");
  return 0;
}
