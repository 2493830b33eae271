// The settings a control stores in a property bag: each one's key, the kind of its value and its
// value in a new control. Load, Save and Initialise use them, and so may a host's own tools.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "wctp/Export.h"
#include "wctp/WctpControl.h"

namespace wctp {

struct Setting {
  // The kinds are named after the types of their values, Text among them (which -Wshadow takes
  // for a shadowed name).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
  enum class Kind { Text, Int32, Int16, Bool };
#pragma GCC diagnostic pop
  const char* name;            ///< the key in the property bag
  Kind kind;                   ///< what the value holds
  PropertyValue defaultValue;  ///< the value of a new control, read where the key is missing
  bool secret = false;         ///< stored in protected form, never shown

  /// The default of a text setting.
  Text defaultText() const { return std::get<Text>(defaultValue); }
  /// The default of a number setting.
  std::int32_t defaultNumber() const { return std::get<std::int32_t>(defaultValue); }
  /// The default of a switch.
  bool defaultSwitch() const { return std::get<bool>(defaultValue); }
};

namespace settings {

using Kind = Setting::Kind;
inline const Setting Proxy{"Proxy", Kind::Text, Text()};
inline const Setting SenderID{"SenderID", Kind::Text, Text()};
inline const Setting PollerID{"PollerID", Kind::Text, Text()};
inline const Setting PollerPassword{"PollerPassword", Kind::Text, Text(), true};
inline const Setting MinPollInterval{"MinPollInterval", Kind::Int32, 60};
inline const Setting MaxServers{"MaxServers", Kind::Int16, 5};
inline const Setting ServerPort{"ServerPort", Kind::Int32, 0};
inline const Setting URL{"URL", Kind::Text, Text(WctpControl::DefaultURL)};
inline const Setting DebugFlag{"DebugFlag", Kind::Bool, false};
inline const Setting SubmitTimeout{"SubmitTimeout", Kind::Int16, 60};
inline const Setting SecurityCode{"SecurityCode", Kind::Text, Text(), true};
inline const Setting MiscInfo{"MiscInfo", Kind::Text, Text()};
inline const Setting AuthorizationCode{"AuthorizationCode", Kind::Text, Text()};
inline const Setting CaFile{"CaFile", Kind::Text, Text()};
inline const Setting ClientCertFile{"ClientCertFile", Kind::Text, Text()};
inline const Setting ClientKeyFile{"ClientKeyFile", Kind::Text, Text()};
inline const Setting ClientKeyPassphrase{"ClientKeyPassphrase", Kind::Text, Text(), true};
inline const Setting TlsVerify{"TlsVerify", Kind::Bool, true};
inline const Setting ServerBindAddress{"ServerBindAddress", Kind::Text, Text()};
inline const Setting ServerAllow{"ServerAllow", Kind::Text, Text()};
inline const Setting ServerTlsCert{"ServerTlsCert", Kind::Text, Text()};
inline const Setting ServerTlsKey{"ServerTlsKey", Kind::Text, Text()};
inline const Setting WctpVersion{"WctpVersion", Kind::Text, Text("1.0")};
inline const Setting WctpToken{"WctpToken", Kind::Text, Text(), true};

/// Every stored setting, in the order Load reads and Save writes them.
// clang-format off
inline const std::array<Setting, 24>& all() {
  static const std::array<Setting, 24> every = {
      Proxy,          SenderID,       PollerID,          PollerPassword, MinPollInterval,
      MaxServers,     ServerPort,     URL,               DebugFlag,      SubmitTimeout,
      SecurityCode,   MiscInfo,       AuthorizationCode, CaFile,         ClientCertFile,
      ClientKeyFile,  ClientKeyPassphrase, TlsVerify,    ServerBindAddress, ServerAllow,
      ServerTlsCert,  ServerTlsKey,   WctpVersion,       WctpToken,
  };
  return every;
}
// clang-format on

}  // namespace settings

/// True when list is a ServerAllow the server can use: CIDR ranges ("192.0.2.0/24",
/// "2001:db8::/32", or one address) separated by commas or blanks.
WCTP_API bool IsAddressRangeList(std::string_view list);

}  // namespace wctp
