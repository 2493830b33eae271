// The gateway's answer to a submission, from the transfer's pieces to the outcome event.
//
// Input: one setup byte (bit 0: DebugFlag; the other bits: the length of the body's pieces, and
// also, bits 1-2, the kind of document posted, bits 3-4, the HTTP status and, bit 5, a
// LookupSubscriber posted in its place), then the answer body.
#include "Harness.h"
#include "modWCTP/Answers.h"

namespace wctp::fuzz {
namespace {

constexpr Names<8> OutcomeEvents = {"SubmitResponse",         "TransientSubmitResponse",
                                    "TransientQueryResponse", "TransientQueryResponseBinary",
                                    "LookupResponse",         "VersionResponse",
                                    "SendMsgMultiResponse",   "DeviceLocationResponse"};
constexpr Names<9> ReadingTasks = {"ProcessResponse",
                                   "ProcessConfirmation",
                                   "ProcessClientResponse",
                                   "ProcessClientQueryResponse",
                                   "ProcessOperationFailure",
                                   "ProcessLookupResponse",
                                   "ProcessVersionResponse",
                                   "ProcessSendMsgMultiResponse",
                                   "ProcessDeviceLocationResponse"};

// The documents posted, by kind; the last is one of the host's own, which has no outcome event.
constexpr std::array<std::string_view, 4> PostedDocuments = {
    "<wctp-Operation><wctp-SubmitRequest/></wctp-Operation>",
    "<wctp-Operation><wctp-SubmitClientMessage/></wctp-Operation>",
    "<wctp-Operation><wctp-ClientQuery/></wctp-Operation>", "<wctp-Operation/>"};
constexpr std::array<std::string_view, 4> FailureOutcomes = {
    "SubmitResponse", "TransientSubmitResponse", "TransientQueryResponse", "Error"};
// What a lookup posted as the kind after the others asks for.
constexpr std::size_t LookupPosted = PostedDocuments.size();
constexpr std::string_view LookupMsgId = "lookup-1", LookupDevice = "pager-7";
constexpr std::array<std::int32_t, 4> Statuses = {200, 400, 500, 0};
constexpr std::array<std::string_view, 4> StatusLines = {
    "HTTP/1.1 200 OK\r\n", "HTTP/1.1 400 Bad Request\r\n", "HTTP/1.1 500 Oops\r\n", ""};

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

// True when the first element inside the operation is tag: tag followed by a blank, "/" or ">".
bool operationIs(std::string_view answer, std::string_view tag) {
  const auto operation = answer.find("<wctp-Operation");
  if (operation == std::string_view::npos) return false;
  const auto element = answer.find("<wctp-", operation + 1);
  if (element == std::string_view::npos || answer.substr(element, tag.size()) != tag) return false;
  const auto after = element + tag.size();
  return after < answer.size() &&
         std::string_view(" \t\r\n/>").find(answer[after]) != std::string_view::npos;
}

bool failsTheOperation(std::string_view answer) {
  return operationIs(answer, "<wctp-Failure");
}
bool answersALookup(std::string_view answer) {
  return operationIs(answer, "<wctp-LookupResponse");
}

// The event of an answer that the later versions added, matched by its tag; empty for others.
std::string_view laterAnswerEvent(std::string_view answer) {
  if (operationIs(answer, "<wctp-VersionResponse")) return "VersionResponse";
  if (operationIs(answer, "<wctp-SendMsgMultiResponse")) return "SendMsgMultiResponse";
  if (operationIs(answer, "<wctp-DeviceLocationResponse")) return "DeviceLocationResponse";
  return {};
}

// The event an answer ends in by its own shape: the event of its operation, the failure outcome
// of what was posted, or Error "WCTPSubmit".
std::vector<std::string_view> outcomeByShape(std::string_view answer, std::size_t kind) {
  if (answer.find("<wctp-") == std::string_view::npos) return {"Error"};
  const auto name = dispatchedName(answer);
  if (name == "Confirmation") return {"SubmitResponse"};
  if (name == "SubmitClientResponse") return {"TransientSubmitResponse"};
  if (name == "ClientQueryResponse")
    return {"TransientQueryResponse", "TransientQueryResponseBinary"};
  if (answersALookup(answer)) return {"LookupResponse"};
  if (const auto later = laterAnswerEvent(answer); !later.empty()) return {later};
  if (failsTheOperation(answer))
    return {kind == LookupPosted ? "LookupResponse" : FailureOutcomes[kind]};
  return {"Error"};
}

// The one outcome an answer must end in: whatever its shape, an operation the control knows
// it posted ends in that operation's own event; the host's own document by the answer's shape.
std::vector<std::string_view> expectedOutcome(std::string_view answer, std::size_t kind) {
  const auto byShape = outcomeByShape(answer, kind);
  if (byShape == std::vector<std::string_view>{"Error"}) return byShape;
  switch (kind) {
    case 0:
      return {"SubmitResponse"};
    case 1:
      return {"TransientSubmitResponse"};
    case 2:
      return {"TransientQueryResponse", "TransientQueryResponseBinary"};
    case LookupPosted:
      return {"LookupResponse"};
    default:
      return byShape;
  }
}

// A lookup's answer names the lookup posted where it names none itself.
void checkLookupNames(const testing::RecordingEvents& events, std::size_t kind) {
  if (kind != LookupPosted) return;
  for (const auto& e : events.named("LookupResponse"))
    check(!e.args[0].empty() && !e.args[1].empty(), "a lookup's answer without the lookup's names");
}

// The operation posted of each kind, as the answer's reader takes it.
constexpr std::array<Posted, 5> PostedKinds = {Posted::Submission, Posted::TransientSubmission,
                                               Posted::Query, Posted::Other, Posted::Lookup};

// An answer read in its own storage gives the outcome that reading a copy gives.
void checkReadInPlace(const Text& answer, std::size_t kind) {
  const AnswerSteps silent = [](const char*) { return Steps::skipSilently(); };
  const auto copied = ReadAnswer(answer, PostedKinds[kind], silent);
  Text storage = answer;
  const auto inPlace = ReadAnswerInPlace(storage, PostedKinds[kind], silent);
  check(copied.has_value() == inPlace.has_value(), "reading in place found another outcome");
  if (!copied) return;
  check(copied->text == inPlace->text && copied->gatewayText == inPlace->gatewayText &&
            copied->code == inPlace->code && copied->accepted == inPlace->accepted,
        "reading in place gave another outcome text");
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
  const std::size_t kind = (setup & 0x20) ? LookupPosted : (setup >> 1) & 3;
  const std::size_t status = (setup >> 3) & 3;
  const auto post = [&] {
    if (kind != LookupPosted) return control.SubmitXML(Text(PostedDocuments[kind]));
    Text msgId(LookupMsgId);
    return control.LookupSubscriber(msgId, Text(LookupDevice));
  };

  check(post() == 1, "an idle channel refused the document");
  platform.submit->answer(answer, Text(StatusLines[status]));

  // Exactly one outcome: an outcome event, or Error "WCTPSubmit" (never both, never two).
  testing::RecordingEvents internal;
  std::vector<testing::Event> outcomes;
  for (const auto& e : events.events) {
    const bool submitError = e.name == "Error" && e.args[0] == "WCTPSubmit";
    const bool outcomeEvent =
        std::find(OutcomeEvents.begin(), OutcomeEvents.end(), e.name) != OutcomeEvents.end();
    if (submitError || outcomeEvent) {
      outcomes.push_back(e);
    } else {
      internal.events.push_back(e);
    }
  }
  check(outcomes.size() == 1, "not exactly one outcome for one submission");
  const auto expected = expectedOutcome(answer, kind);
  check(std::find(expected.begin(), expected.end(), outcomes[0].name) != expected.end(),
        "the outcome does not match the answer and what was posted: " + outcomes[0].name);
  check(control.LastHttpStatus() == Statuses[status], "LastHttpStatus is not the answer's");
  const auto name = dispatchedName(answer);
  const bool dispatched = name == "Confirmation" || name == "SubmitClientResponse" ||
                          name == "ClientQueryResponse" || answersALookup(answer) ||
                          !laterAnswerEvent(answer).empty();
  const bool operationFailure =
      answer.find("<wctp-") != std::string_view::npos && !dispatched && failsTheOperation(answer);
  if (outcomes[0].name == "Error" && !operationFailure) {
    const auto number = std::stoi(outcomes[0].args[1]);
    check(number == (Statuses[status] == 200 ? 0 : Statuses[status]),
          "an answer without an outcome does not carry its HTTP status");
    check(outcomes[0].args[2].size() <= 200 &&
              std::none_of(outcomes[0].args[2].begin(), outcomes[0].args[2].end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x20; }),
          "the description of an answer is longer than 200 characters or holds control codes");
  }
  checkStatuses(events);
  checkLookupNames(events, kind);
  checkReadInPlace(answer, kind);
  checkReportedFailures(internal, ReadingTasks);

  if (debugging) {
    const auto debug = events.named("DebugData");
    check(debug.size() == 3 && debug[2].args[1] == answer,
          "the answer did not reach the control whole, in order");
  }

  check(platform.submit->cancels == 1, "the transfer was not ended");
  check(control.StillExecuting() == WctpFalse, "the channel is still busy after the answer");
  check(post() == 1, "the channel refused the next document");
  return 0;
}
