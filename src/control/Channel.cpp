// The two HTTP channels (submit and poll): starting a POST and taking in its answer.
#include "control/ControlImpl.h"

namespace wctp {

namespace {
constexpr std::int16_t ChunkSize = 10000;
constexpr std::int16_t HttpPort = 80;
}  // namespace

void WctpControl::Impl::startPost(HttpTransfer& transfer, const Text& document) {
  transfer.RequestTimeout(SubmitTimeout);
  transfer.Protocol(HttpTransfer::ProtocolHttp);
  transfer.RemotePort(HttpPort);
  transfer.Execute(URL, "POST", document);
}

void WctpControl::Impl::onTransferState(const Channel& channel, std::int16_t State,
                                        const std::function<void(const Text&)>& process) {
  if (State == HttpTransfer::StateResponseCompleted) {
    const auto step = reportingAs(channel.handlerTask);
    if (debugging()) step([&] { debug(channel.debugTask, channel.transfer.GetHeader()); });
    const Text answer = readBody(channel.transfer, step);
    debug(channel.debugTask, answer);
    // The channel is free before the outcome is raised, so its handler may send again; the
    // answer is read whole already and is processed even when ending the transfer fails.
    step([&] { channel.transfer.Cancel(); });
    step([&] { process(answer); });
  } else if (State == HttpTransfer::StateError) {
    events.Error(channel.errorTask, channel.transfer.ResponseCode(),
                 channel.transfer.ResponseInfo());
  }
}

Text WctpControl::Impl::readBody(HttpTransfer& transfer, const Steps& step) {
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
