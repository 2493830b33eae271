// The settings of a control, in their order of declaration. The surface owns and writes them;
// every role reads them through a const reference, so a change reaches each at its next use.
#pragma once

#include <cstdint>

#include "wctp/SecretText.h"
#include "wctp/Types.h"

namespace wctp {

struct ControlSettings {
  std::int16_t SubmitTimeout = 60;
  WctpBool DebugFlag = WctpFalse;
  Text URL;
  Text SenderID;
  Text PollerID;
  SecretText pollerpassword;
  std::int32_t MinPollInterval = 60;
  std::int16_t MaxServers = 5;
  SecretText SecurityCode;
  Text MiscInfo;
  Text AuthorizationCode;
  Text CaFile;
  Text ClientCertFile;
  Text ClientKeyFile;
  SecretText ClientKeyPassphrase;
  WctpBool TlsVerify = WctpTrue;
  Text ServerBindAddress;
  Text ServerAllow;
  Text ServerTlsCert;
  Text ServerTlsKey;
  Text WctpVersion = "1.0";
  SecretText WctpToken;
};

}  // namespace wctp
