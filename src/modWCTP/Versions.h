// The WCTP versions the control speaks: how each names itself in a document and in a setting,
// where its DTD is published, and what it defines beyond 1.0.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "Base64/TransparentData.h"
#include "wctp/Types.h"

namespace wctp {

/// A version of the protocol, in the order of their publication.
enum class ProtocolVersion { V1_0, V1_1, V1_2, V1_3 };

inline constexpr std::array<ProtocolVersion, 4> AllVersions = {
    ProtocolVersion::V1_0, ProtocolVersion::V1_1, ProtocolVersion::V1_2, ProtocolVersion::V1_3};

/// How a setting writes version: "1.0", "1.1", "1.2" or "1.3".
std::string_view VersionName(ProtocolVersion version);
/// The version a setting names; nullopt for any text but "1.0" to "1.3".
std::optional<ProtocolVersion> ParseVersionName(std::string_view name);

/// The wctpVersion value of a document of version: "1.0", "wctp-dtd-v1r1", ...
std::string_view VersionValue(ProtocolVersion version);
/// The name of version's DTD without ".dtd": "wctpv1-0", "wctp-dtd-v1r1", ...
std::string_view DtdName(ProtocolVersion version);
/// Where the DOCTYPE line of a document of version says its DTD is published.
std::string_view DtdLocation(ProtocolVersion version);

/// The version that a wctpVersion value or a DTD name stands for, in any letter case: the value
/// of a version ("wctp-dtd-v1r2"), its DTD's name with or without ".dtd", its setting's name
/// ("1.2") or the r0 form of 1.0 ("wctp-dtd-v1r0"). nullopt for any other text.
std::optional<ProtocolVersion> VersionOfValue(std::string_view value);

/// What the versions after 1.0 add.
enum class Feature {
  VersionQuery,    ///< wctp-VersionQuery and wctp-VersionResponse (1.1)
  Token,           ///< wctpToken on wctp-Operation (1.1)
  SendMsgMulti,    ///< wctp-SendMsgMulti and its response (1.2)
  ChoicePairs,     ///< wctp-ChoicePair in a multiple-choice payload (1.2)
  ReturnToSvc,     ///< wctp-ReturnToSvc (1.2)
  DeviceLocation,  ///< wctp-DeviceLocation and its response (1.3)
};

/// The first version that defines feature.
ProtocolVersion FirstVersionWith(Feature feature);
/// True when version defines feature.
bool Defines(ProtocolVersion version, Feature feature);
/// Fails with error 5 when version does not define feature, saying which version first does.
void RequireFeature(ProtocolVersion version, Feature feature);

/// How transparent data that names no encoding is written in version.
constexpr UnnamedEncoding UnnamedEncodingOf(ProtocolVersion version) {
  return version == ProtocolVersion::V1_0 ? UnnamedEncoding::Standard : UnnamedEncoding::Base64;
}

/// The wctpVersion that a received document declares on its wctp-Operation.
struct DeclaredVersion {
  /// The attribute's value as written; empty when the document has none.
  Text value;
  /// The version it stands for; nullopt when the value is absent or unknown.
  std::optional<ProtocolVersion> version;

  /// True when the document names a version the control does not know.
  bool unknown() const { return !value.empty() && !version; }
  /// The version to read the document by: 1.0 when it names none the control knows.
  ProtocolVersion readAs() const { return version.value_or(ProtocolVersion::V1_0); }
};

/// The wctpVersion of the first wctp-Operation start tag of document. Never fails.
DeclaredVersion DocumentVersion(std::string_view document);

/// One answer of a multiple-choice payload in the form that came with 1.2: what the device
/// offers and, when not empty, what it sends back when it is chosen.
struct ChoicePair {
  Text send;
  Text reply;
  bool operator==(const ChoicePair&) const = default;
};

/// Who answers a version query and how to reach them.
struct ContactInfo {
  Text email;
  Text phone;
  Text www;
  Text info;
  bool empty() const { return email.empty() && phone.empty() && www.empty() && info.empty(); }
  bool operator==(const ContactInfo&) const = default;
};

/// The failure a gateway answers a document of a version it does not speak with: its errorCode
/// and errorText.
inline constexpr std::string_view UnsupportedVersionCode = "300";
inline constexpr std::string_view UnsupportedVersionText = "Unsupported WCTP version";

}  // namespace wctp
