// One of the two HTTP channels (submit and poll): a transfer that posts documents to the gateway
// with the request settings, and takes in its answer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "control/RoleContext.h"
#include "wctp/platform/HttpTransfer.h"

namespace wctp {

class HttpChannel : private RoleContext {
 public:
  /// The names under which a channel's traffic and failures are reported.
  struct Names {
    const char* debugTask;    ///< DebugData task of its traffic
    const char* errorTask;    ///< Error task of the transfer's own failures
    const char* handlerTask;  ///< task of failures inside the state handler
  };

  HttpChannel(std::unique_ptr<HttpTransfer> transfer, Names names, const RoleContext& context);

  HttpTransfer& transfer() const { return *transfer_; }
  const Names& names() const { return names_; }
  bool executing() const { return transfer_->StillExecuting(); }

  /// Starts a POST of document to URL with the request settings; throws when it cannot start.
  void startPost(const Text& document);
  /// On state 12 reads the answer, ends the transfer and hands the answer to process; on 11
  /// raises Error. Other states are ignored.
  void onTransferState(std::int16_t State, const std::function<void(Text&)>& process);
  /// The HTTP status of the answer being processed, kept from the transfer before it was ended.
  std::int32_t answerStatus() const { return answerStatus_.code; }
  /// Raises Error under the channel's task for an answer that carried no outcome: the HTTP
  /// status as the number unless it is 2xx (then 0), and what came back as the description.
  void reportNoOutcome(const Text& answer);

 private:
  /// The HTTP status of the answer being processed, its status line and where a redirect
  /// points.
  struct AnswerStatus {
    std::int32_t code = 0;
    Text line;
  };

  /// Reads a finished answer in pieces until the empty piece.
  Text readBody(const Steps& step);
  /// The TLS settings of the request.
  TlsSettings tlsSettings() const;

  const Names names_;
  AnswerStatus answerStatus_;
  // Last, so it goes first: no notice of it finds the channel half gone.
  std::unique_ptr<HttpTransfer> transfer_;
};

}  // namespace wctp
