// A host that owns its control through a pointer and may let it go from inside the outcome event
// (a kiosk that closes after its one page): the control raises nothing further, and the loop
// runs out clean. Like any Asio program it includes <asio.hpp> before the library's headers.
//   wctp-lifetime-host URL DEVICE TEXT [--destroy-in-handler]
#include <asio.hpp>
#include <iostream>
#include <memory>
#include <string_view>

#include "wctp/WctpControl.h"

namespace {

class LifetimeHost : public wctp::WctpEvents {
 public:
  LifetimeHost(asio::io_context& io, bool destroyInHandler)
      : io_(io),
        control_(std::make_unique<wctp::WctpControl>(io, *this)),
        destroyInHandler_(destroyInHandler) {}

  wctp::WctpControl& control() { return *control_; }

  // The outcome ends the run: gone from inside its own event, the control must touch nothing of
  // itself once this returns, and leave nothing behind in the loop, which then runs out.
  void SubmitResponse(const wctp::Text& /*Msg*/, wctp::WCTPSendStatus Status) override {
    accepted = Status == wctp::WCTPAccepted;
    if (destroyInHandler_) {
      control_.reset();
    } else {
      io_.stop();
    }
  }
  void Error(const wctp::Text& Task, std::int32_t, const wctp::Text& ErrDesc) override {
    std::cerr << Task << ": " << ErrDesc << '\n';
    io_.stop();
  }

  bool accepted = false;

 private:
  asio::io_context& io_;
  std::unique_ptr<wctp::WctpControl> control_;
  bool destroyInHandler_;
};

}  // namespace

int main(int argc, char** argv) {
  const bool destroy = argc == 5 && std::string_view(argv[4]) == "--destroy-in-handler";
  if (argc != 4 && !destroy) {
    std::cerr << "usage: " << argv[0] << " URL DEVICE TEXT [--destroy-in-handler]\n";
    return 2;
  }
  asio::io_context io;
  LifetimeHost host(io, destroy);
  host.control().URL(argv[1]);
  host.control().SenderID("lifetime-host");
  host.control().SubmitTimeout(20);
  wctp::Text msgId;
  if (host.control().SendMsg(msgId, argv[2], wctp::WCTPDefaultSubmitFlags, argv[3]) != 1) return 1;
  io.run();
  return host.accepted ? 0 : 1;
}
