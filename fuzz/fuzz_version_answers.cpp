// The readers of what the versions after 1.0 added: the versions a gateway lists, the recipients
// a many-recipient message failed for, where a device is, the 1.2 multiple-choice forms and the
// version a document declares, as the control reads them and as wctp::Client does. The input is
// one document, read by every one of them.
#include "Harness.h"
#include "client/AttemptReading.h"
#include "modWCTP/Answers.h"
#include "modWCTP/Versions.h"

namespace wctp::fuzz {
namespace {

// The recipients the many-recipient message went to, one of them twice.
const std::vector<Text> Recipients = {"A", "B", "B", "dev-4", ""};

// Steps that report into failures, checked afterwards.
struct Reported {
  std::vector<Error> failures;
  // The callback captures this, so the Reported must stay in place and outlive the Steps and the
  // reader that uses them; each caller here keeps it as a local for that reason.
  Steps steps() {
    return Steps::reportAndContinue([this](const Error& e) { failures.push_back(e); });
  }
  // Call it after the reader has returned, since failures fills up during the read. An empty list
  // passes: only the kind of a failure is judged, not that one happened. The call inside is
  // qualified because this member hides the free function.
  void check() const {
    for (const auto& e : failures)
      fuzz::check(isReaderFailure(e.number(), e.description()),
                  "a reader failed in a way no reader fails on purpose: " + e.description());
  }
};

// Counts overlapping matches too, as the search resumes one character on: "aa" is found twice in
// "aaa". Callers pass an opening tag without its end, so longer names with that start count as
// well; the result serves as an upper bound, not an exact number of elements.
std::size_t occurrences(std::string_view t, std::string_view s) {
  std::size_t n = 0;
  for (auto at = t.find(s); at != std::string_view::npos; at = t.find(s, at + 1)) ++n;
  return n;
}

void versionResponse(const Text& document) {
  Reported reported;
  const auto v = ReadVersionResponse(document, reported.steps());
  reported.check();
  const auto versions = v.versions();
  // Sorting puts equal versions side by side, so the second test finds every duplicate: 1.1, 1.1,
  // 1.2 passes the first test and fails the second.
  check(std::is_sorted(versions.begin(), versions.end()) &&
            std::adjacent_find(versions.begin(), versions.end()) == versions.end(),
        "the versions listed are not each once, lowest first");
  check(versions.empty() ? !v.highest() : v.highest() == versions.back(),
        "the highest version is not the last listed");
  check(v.dtds.size() <= occurrences(document, "<wctp-DTDSupport"),
        "more DTDs read than the document names");
  check(v.accepted == !v.dtds.empty(), "an answer listing DTDs is not accepted, or one without is");
  for (const auto& dtd : v.dtds) check(!dtd.supportType.empty(), "a DTD without a support type");
}

void multiResponse(const Text& document) {
  Reported reported;
  const auto m = ReadSendMsgMultiResponse(document, reported.steps());
  reported.check();
  check(m.failed.size() <= occurrences(document, "<wctp-FailedRecipient"),
        "more failed recipients read than the document names");
  // The results begin with one entry for each of the five Recipients, in their order; failures for
  // identifiers not sent may follow. With two failures named, five to seven results are valid.
  const auto results = ResultsFor(m, Recipients);
  check(
      results.size() >= Recipients.size() && results.size() <= Recipients.size() + m.failed.size(),
      "not one result for every recipient and every failure the gateway named");
  for (std::size_t i = 0; i < Recipients.size(); ++i)
    check(results[i].RecipientID == Recipients[i], "the results are not in the recipients' order");
  // Every failure the gateway named is in the results exactly once, as it was read.
  std::size_t failedResults = 0;
  // One failure named for B can equal the results of both B entries, so the count may exceed the
  // number of failures; hence the lower bound below.
  for (const auto& result : results)
    if (std::find(m.failed.begin(), m.failed.end(), result) != m.failed.end()) ++failedResults;
  check(failedResults >= m.failed.size(), "a failure the gateway named was lost");
  for (std::size_t i = 0; i < Recipients.size(); ++i) {
    // Matching goes by identifier alone, so a failure with an empty identifier names the last
    // recipient.
    const bool named = std::any_of(m.failed.begin(), m.failed.end(), [&](const auto& failed) {
      return failed.RecipientID == Recipients[i];
    });
    // If the message was accepted and only A is named as failed, dev-4 must show WCTPAccepted with
    // the message's own code.
    check(
        named || (results[i].Status == (m.accepted ? wctp::WCTPAccepted : wctp::WCTPSubmitFailed) &&
                  results[i].Code == m.code),
        "a recipient the gateway did not name does not share the message's outcome");
  }
}

void locationResponse(const Text& document) {
  Reported reported;
  const auto l = ReadDeviceLocationResponse(document, reported.steps());
  reported.check();
  // This holds in one direction only: a failure may have code 0 too.
  check(!l.accepted || l.code == 0, "a located device carries a failure's code");
  check(l.accepted || (l.status.empty() && l.fixType.empty() && l.latitude.empty()),
        "a failure carries a location");
}

void multipleChoice(const Text& document) {
  Reported reported;
  const auto read = ReadMultipleChoice(document, reported.steps());
  reported.check();
  // Without a form there is nothing to count, but the reported failures have been checked by then.
  if (!read) return;
  check(read->choices.size() <= occurrences(document, "<wctp-Choice"),
        "more choices read than the document holds");
}

// The client's reading of the same answers, to a message to many and to a version query.
void clientResults(const Text& document) {
  HttpResult attempt;
  attempt.status = 200;
  attempt.body = document;
  // Both lists run in parallel: written holds the XML form of each device. The results must carry
  // the plain form, so "b&c" and not "b&amp;c".
  const std::vector<Text> devices = {"a", "b&c", "d"}, written = {"a", "b&amp;c", "d"};
  MultiResult multi;
  const auto multiError = detail::readAttempt(attempt, Posted::Multi, multi, devices, written);
  // Any outcome, a refusal included, owes each device a result; NoOutcome must leave the list
  // empty.
  if (multiError != ClientError::NoOutcome) {
    check(multi.recipients.size() >= devices.size(), "a device without its result");
    for (std::size_t i = 0; i < devices.size(); ++i)
      check(multi.recipients[i].RecipientID == devices[i],
            "a result that does not name its device as given");
    check((multiError == ClientError::Refused) == (multi.status == WCTPSubmitFailed),
          "a refused message to many with an accepted status, or not");
  } else {
    check(multi.recipients.empty(), "results of an answer without an outcome");
  }
  VersionsResult versions;
  const auto versionError = detail::readAttempt(attempt, Posted::VersionQuery, versions);
  check(versionError ? versions.versions.empty()
                     : !versions.versions.empty() && versions.highest == versions.versions.back(),
        "versions read from an answer that refused, or none from one that listed some");
  for (const auto& name : versions.versions)
    check(ParseVersionName(name).has_value(), "a version the client does not know");
}

void declaredVersion(const Text& document) {
  const auto declared = DocumentVersion(document);
  // A value that stands for no known version leaves version empty and passes; a version that is
  // set must follow from the value again.
  check(!declared.version || VersionOfValue(declared.value) == declared.version,
        "a declared version that its value does not stand for");
  check(declared.value.size() <= document.size(), "a declared value longer than the document");
}

}  // namespace
}  // namespace wctp::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace wctp::fuzz;
  const wctp::Text document = asText(data, size);
  versionResponse(document);
  multiResponse(document);
  locationResponse(document);
  multipleChoice(document);
  declaredVersion(document);
  clientResults(document);
  // libFuzzer takes 0 as an input it may keep in its corpus; a broken rule shows through check,
  // not through this value.
  return 0;
}
