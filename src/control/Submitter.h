// The submitter: the submission methods, the submit channel and the gateway's answers to what it
// posted.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "control/HttpChannel.h"
#include "control/RoleContext.h"
#include "modWCTP/Answers.h"
#include "modWCTP/Documents.h"
#include "wctp/WctpControl.h"

namespace wctp {

class Submitter : private RoleContext {
 public:
  Submitter(std::unique_ptr<HttpTransfer> transfer, const RoleContext& context);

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

  /// Raises LookupResponse for a wctp-LookupResponse arriving by a poll or the server, its
  /// failing steps run by step; a lookup posted here answers for what the document leaves out.
  void readLookupResponse(const Text& answer, const Steps& step);

 private:
  /// Posts the document that compose builds; failures are reported under task and give 0.
  std::int16_t submitComposed(const char* task, const std::function<Text()>& compose);
  /// What the settings and options add to a document of kind; fails with error 5 for a value
  /// that the document cannot carry.
  SubmitExtras extrasFor(const WctpMessageOptions& options, ExtrasKind kind) const;
  void m_WCTPSubmit_StateChanged(std::int16_t State);
  /// True when the answer raised an outcome event; an answer that did may be left empty.
  bool ProcessResponse(Text& answer);
  /// A wctp-Failure standing for the whole operation: the failure outcome of what was posted.
  void raiseOperationFailure(const AnswerOutcome& outcome);
  void raiseLookupResponse(const AnswerOutcome& outcome);

  /// What the submission under way posted, which a failure outside a confirmation answers.
  Posted posted = Posted::Other;
  /// The identifier and device of the last lookup posted, for answers that leave them out.
  struct LookupPosted {
    Text msgID, deviceID;
  } lookupPosted;
  // The components last, so they go first: no notice of theirs finds the role half gone.
  HttpChannel channel;
};

}  // namespace wctp
