// The two HTTP channels (submit and poll): starting a POST and taking in its answer.
#include "control/ControlImpl.h"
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

void WctpControl::Impl::startPost(HttpTransfer& transfer, const Text& document) {
  transfer.RequestTimeout(SubmitTimeout);
  transfer.Protocol(HttpTransfer::ProtocolHttp);
  transfer.RemotePort(HttpPort);
  transfer.Tls(tlsSettings());
  transfer.Execute(URL, "POST", document);
}

TlsSettings WctpControl::Impl::tlsSettings() const {
  TlsSettings tls;
  tls.caFile = CaFile;
  tls.clientCertFile = ClientCertFile;
  tls.clientKeyFile = ClientKeyFile;
  tls.clientKeyPassphrase = ClientKeyPassphrase.reveal();
  tls.verify = TlsVerify != WctpFalse;
  return tls;
}

void WctpControl::Impl::onTransferState(const Channel& channel, std::int16_t State,
                                        const std::function<void(Text&)>& process) {
  if (State == HttpTransfer::StateResponseCompleted) {
    const auto step = reportingAs(channel.handlerTask);
    if (debugging()) step([&] { debug(channel.debugTask, channel.transfer.GetHeader()); });
    Text answer = readBody(channel.transfer, step);
    debug(channel.debugTask, answer);
    answerStatus = {channel.transfer.ResponseStatus(),
                    statusLine(channel.transfer) + redirectLocation(channel.transfer)};
    // The channel is free before the outcome is raised, so its handler may send again; the
    // answer is read whole already and is processed even when ending the transfer fails.
    step([&] { channel.transfer.Cancel(); });
    step([&] { process(answer); });
  } else if (State == HttpTransfer::StateError) {
    setAnswerCodes(0, 0);
    events.Error(channel.errorTask, channel.transfer.ResponseCode(),
                 channel.transfer.ResponseInfo());
  }
}

void WctpControl::Impl::reportNoOutcome(const Channel& channel, const Text& answer) {
  const auto status = answerStatus.code;
  setAnswerCodes(0, status);
  events.Error(channel.errorTask, successful(status) ? 0 : status,
               answerSummary(answerStatus.line, answer));
}

void WctpControl::Impl::setAnswerCodes(std::int32_t resultCode, std::int32_t httpStatus) {
  LastResultCode = resultCode;
  LastHttpStatus = httpStatus;
}

Text WctpControl::Impl::readBody(HttpTransfer& transfer, const Steps& step) {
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
