// An HTTP channel: starting a POST and taking in its answer.
#include "control/HttpChannel.h"

#include <optional>

#include "base/Steps.h"
#include "modWCTP/Answers.h"
#include "modWCTP/TextDecoding.h"
#include "modWCTP/TextSearch.h"

namespace wctp {

namespace {
constexpr std::int16_t ChunkSize = 10000;
constexpr std::int16_t HttpPort = 80;

bool successful(std::int32_t httpStatus) {
  return httpStatus >= 200 && httpStatus < 300;
}

}  // namespace

HttpChannel::HttpChannel(std::unique_ptr<HttpTransfer> transfer, Names names,
                         const RoleContext& context)
    : RoleContext(context), names_(names), transfer_(std::move(transfer)) {}

void HttpChannel::startPost(const Text& document) {
  transfer_->RequestTimeout(settings.SubmitTimeout);
  transfer_->Protocol(HttpTransfer::ProtocolHttp);
  transfer_->RemotePort(HttpPort);
  transfer_->Tls(tlsSettings());
  transfer_->Execute(settings.URL, "POST", document);
}

TlsSettings HttpChannel::tlsSettings() const {
  TlsSettings tls;
  tls.caFile = settings.CaFile;
  tls.clientCertFile = settings.ClientCertFile;
  tls.clientKeyFile = settings.ClientKeyFile;
  tls.clientKeyPassphrase = settings.ClientKeyPassphrase.reveal();
  tls.verify = settings.TlsVerify != WctpFalse;
  return tls;
}

void HttpChannel::onTransferState(std::int16_t State, const std::function<void(Text&)>& process) {
  auto& transfer = *transfer_;
  if (State == HttpTransfer::StateResponseCompleted) {
    const auto step = diagnostics.reportingAs(names_.handlerTask);
    if (diagnostics.debugging())
      step([&] { diagnostics.debug(names_.debugTask, transfer.GetHeader()); });
    Text answer = readBody(step);
    diagnostics.debug(names_.debugTask, answer);
    answerStatus_ = {transfer.ResponseStatus(), statusLine(transfer) + redirectLocation(transfer)};
    // The channel is free before the outcome is raised, so its handler may send again; the
    // answer is read whole already and is processed even when ending the transfer fails.
    step([&] { transfer.Cancel(); });
    step([&] { process(answer); });
  } else if (State == HttpTransfer::StateError) {
    codes.set(0, 0);
    events.Error(names_.errorTask, transfer.ResponseCode(), transfer.ResponseInfo());
  }
}

void HttpChannel::reportNoOutcome(const Text& answer) {
  const auto status = answerStatus_.code;
  codes.set(0, status);
  events.Error(names_.errorTask, successful(status) ? 0 : status,
               answerSummary(answerStatus_.line, answer));
}

Text HttpChannel::readBody(const Steps& step) {
  auto& transfer = *transfer_;
  // A component that holds the whole body hands it over; any other is read in pieces.
  std::optional<Text> whole;
  if (!step([&] { whole = transfer.TakeBody(); })) return Text();
  if (whole) return std::move(*whole);
  Text body;
  Text piece = "1";
  while (!piece.empty()) {
    // A piece that cannot be read ends the reading, so nothing stale is appended.
    if (!step([&] { piece = transfer.GetChunk(ChunkSize, HttpTransfer::DataTypeText); })) break;
    body += piece;
  }
  return body;
}

}  // namespace wctp
