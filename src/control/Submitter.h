// The submitter: the submission methods, the submit channel and the gateway's answers to what it
// posted.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "control/DocumentVersions.h"
#include "control/HttpChannel.h"
#include "control/RoleContext.h"
#include "modWCTP/Answers.h"
#include "modWCTP/Documents.h"
#include "wctp/WctpControl.h"

namespace wctp {

class Submitter : private RoleContext {
 public:
  /// versions says which version documents go out in, and keeps what the asking finds.
  Submitter(std::unique_ptr<HttpTransfer> transfer, const RoleContext& context,
            DocumentVersions& versions);

  /// True while a submission's request is under way.
  bool executing() const { return channel.executing(); }
  /// The proxy of the submit channel.
  Text proxy() const { return channel.transfer().Proxy(); }
  void proxy(const Text& value) { channel.transfer().Proxy(value); }

  std::int16_t SendTransientQuery(const Text& DeviceID, const Text& TrackingNumber);
  std::int16_t SendMCRMsg(Text& MsgID, const Text& DeviceID, std::int32_t SubmitFlags,
                          const Text& Msg, const TextArray& MCR,
                          const WctpMessageOptions& options = {});
  std::int16_t SendTransientMCRMsg(const Text& DeviceID, std::int32_t SubmitFlags, const Text& Msg,
                                   const TextArray& MCR, const WctpMessageOptions& options = {});
  std::int16_t SendBinaryMsg(Text& MsgID, const Text& DeviceID, std::int32_t SubmitFlags,
                             WctpBool UseBase64, WctpBool UseFLEXSuite, const ByteArray& bData,
                             const WctpMessageOptions& options = {});
  std::int16_t SendTransientBinaryMsg(const Text& DeviceID, std::int32_t SubmitFlags,
                                      WctpBool UseBase64, WctpBool UseFLEXSuite,
                                      const ByteArray& bData,
                                      const WctpMessageOptions& options = {});
  std::int16_t LookupSubscriber(Text& MsgID, const Text& DeviceID,
                                const WctpMessageOptions& options);
  std::int16_t SubmitXML(const Text& XML);
  std::int16_t VersionQuery();
  std::int16_t SendMsgMulti(Text& MsgID, const TextArray& DeviceIDs, std::int32_t SubmitFlags,
                            const Text& Msg, const TextArray& MCR, WctpBool AllRecipsRequired,
                            const WctpMessageOptions& options);
  std::int16_t DeviceLocation(Text& MsgID, const Text& DeviceID, const Text& FixType,
                              const WctpMessageOptions& options);
  std::int16_t ReturnToSvc(const Text& DeviceID);

  /// Raises LookupResponse for a wctp-LookupResponse arriving by a poll or the server, its
  /// failing steps run by step; a lookup posted here answers for what the document leaves out.
  void readLookupResponse(const Text& answer, const Steps& step);

 private:
  /// Builds a document in the envelope given.
  using Compose = std::function<Text(const Envelope&)>;
  /// Posts the document that compose builds in the version documents go out in; failures are
  /// reported under task and give 0. While "auto" knows no version for the URL, the gateway is
  /// asked first and the document goes out once the answer is in: compose must then own what
  /// it builds from.
  std::int16_t submitComposed(const char* task, Compose compose);
  /// Posts the version query of the asking under way.
  void askVersion();
  /// Reads an answer to the version query under way (nullptr: one without an outcome) and
  /// asks again, or ends the asking; true when the answer came to an outcome here.
  bool readVersionAnswer(const AnswerOutcome* outcome, const Text& answer);
  /// Posts the submission that waited for the asking.
  void postHeld();
  void raiseVersionResponse(const AnswerOutcome& outcome);
  void raiseMultiResponse(const AnswerOutcome& outcome);
  void raiseLocationResponse(const AnswerOutcome& outcome);
  /// What the settings and options add to a document of kind; fails with error 5 for a value
  /// that the document cannot carry.
  SubmitExtras extrasFor(const WctpMessageOptions& options, ExtrasKind kind) const;
  void m_WCTPSubmit_StateChanged(std::int16_t State);
  /// True when the answer raised an outcome event; an answer that did may be left empty.
  bool ProcessResponse(Text& answer);
  /// The outcome event of the operation posted, whatever shape its answer took.
  void raiseAsPosted(AnswerOutcome& outcome);
  /// The event of the answer's own shape, for a document of the host's own.
  void raiseByShape(AnswerOutcome& outcome);
  void raiseQueryResponse(AnswerOutcome& outcome);
  void raiseLookupResponse(const AnswerOutcome& outcome);

  /// What the submission under way posted, which a failure outside a confirmation answers.
  Posted posted = Posted::Other;
  /// The identifier and device of the last lookup posted, for answers that leave them out.
  struct LookupPosted {
    Text msgID, deviceID;
  } lookupPosted;
  /// The same for the last location request.
  LookupPosted locationPosted;
  /// The recipients of the many-recipient message posted last, as its document names them.
  std::vector<Text> multiPosted;
  DocumentVersions& versions;
  VersionNegotiation negotiation{versions};
  /// A submission waiting for the asking to find the version.
  struct Held {
    const char* task;
    Compose compose;
  };
  std::optional<Held> held;
  // The components last, so they go first: no notice of theirs finds the role half gone.
  HttpChannel channel;
};

}  // namespace wctp
