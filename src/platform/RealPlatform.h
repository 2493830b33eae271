// The real platform: components on libcurl and Asio, bound to the host's io_context.
#pragma once

#include "wctp/WctpControl.h"

namespace wctp {

/// Every component of a control on the real platform, bound to io.
WctpComponents makeRealComponents(asio::io_context& io);

}  // namespace wctp
