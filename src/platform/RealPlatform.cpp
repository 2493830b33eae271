#include "platform/RealPlatform.h"

#include <stdexcept>

namespace wctp {

WctpComponents makeRealComponents(asio::io_context&) {
  throw std::logic_error("the real platform is not built yet");
}

}  // namespace wctp
