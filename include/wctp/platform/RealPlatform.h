// The real platform: components on libcurl and Asio, bound to the host's io_context.
#pragma once

#include "wctp/WctpControl.h"

namespace wctp {

/// Every component of a control on the real platform, bound to io; the stored secrets are
/// protected by secrets, or when it is null with the key file in the default place. The
/// transfers take in answers of up to options.maxAnswerBytes.
WCTP_API WctpComponents makeRealComponents(asio::io_context& io,
                                           std::shared_ptr<const SecretProtector> secrets = nullptr,
                                           const WctpOptions& options = {});

}  // namespace wctp
