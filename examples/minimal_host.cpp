// A minimal host: embeds the control, sends one text page and prints the gateway's answer.
//   wctp-example-host URL DEVICE TEXT      (URL such as gateway.example.com/wctp)
#include <asio.hpp>
#include <iostream>

#include "wctp/WctpControl.h"

namespace {

// The host's side of the control: it hears the outcome and stops the loop.
class PageHost : public wctp::WctpEvents {
 public:
  explicit PageHost(asio::io_context& io) : io_(io) {}

  void SubmitResponse(const wctp::Text& Msg, wctp::WCTPSendStatus Status) override {
    std::cout << (Status == wctp::WCTPAccepted ? "accepted: " : "refused: ") << Msg << '\n';
    accepted = Status == wctp::WCTPAccepted;
    io_.stop();
  }
  void Error(const wctp::Text& Task, std::int32_t ErrNum, const wctp::Text& ErrDesc) override {
    std::cerr << Task << " failed (" << ErrNum << "): " << ErrDesc << '\n';
    io_.stop();
  }

  bool accepted = false;

 private:
  asio::io_context& io_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: " << argv[0] << " URL DEVICE TEXT\n";
    return 2;
  }
  asio::io_context io;
  PageHost host(io);
  wctp::WctpControl control(io, host);
  control.URL(argv[1]);
  control.SenderID("example-host");
  control.SubmitTimeout(20);

  wctp::Text msgId;  // empty: the control generates one and writes it back
  if (control.SendMsg(msgId, argv[2], wctp::WCTPNotifyWhenDelivered, argv[3]) != 1) return 1;
  std::cout << "posted message " << msgId << '\n';
  io.run();
  return host.accepted ? 0 : 1;
}
