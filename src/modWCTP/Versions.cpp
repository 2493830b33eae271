/*
 * Answers questions about protocol versions from one table of names and one mapping from features
 * to the version that introduced them. Names and locations are read straight from a version's row,
 * while parsing goes the other way and compares a text with the rows in turn. Feature checks
 * compare enumerators, so they depend on ProtocolVersion being declared from oldest to newest.
 * DocumentVersion joins this to the tag search, taking the declared value from a document and then
 * looking it up.
 */
#include "modWCTP/Versions.h"

#include "base/Steps.h"
#include "modWCTP/Elements.h"
#include "modWCTP/TextSearch.h"
#include "wctp/Documents.h"

namespace wctp {

namespace {

struct VersionFacts {
  std::string_view name;
  std::string_view value;
  std::string_view dtdName;
  std::string_view dtdLocation;
};

// Each DTD says where it is published; 1.0's location is the one every 1.0 document has named.
constexpr std::array<VersionFacts, 4> Facts = {{
    {"1.0", "1.0", "wctpv1-0", "http://www.pcia.com/wireres/protocol/dtd/wctpv1-0.dtd"},
    {"1.1", "wctp-dtd-v1r1", "wctp-dtd-v1r1", "http://dtd.wctp.org/wctp-dtd-v1r1.dtd"},
    {"1.2", "wctp-dtd-v1r2", "wctp-dtd-v1r2", "http://www.wctp.org/wctp-dtd-v1r2.dtd"},
    {"1.3", "wctp-dtd-v1r3", "wctp-dtd-v1r3", "http://dtd.wctp.org/wctp-dtd-v1r3.dtd"},
}};

// The enumerator's number is the row index and is not checked, so the rows of Facts must stand in
// the order of ProtocolVersion, and a new version needs its row at the same place.
const VersionFacts& factsOf(ProtocolVersion version) {
  return Facts[static_cast<std::size_t>(version)];
}

std::string_view featureName(Feature feature) {
  switch (feature) {
    case Feature::VersionQuery:
      return "wctp-VersionQuery";
    case Feature::Token:
      return "wctpToken";
    case Feature::SendMsgMulti:
      return "wctp-SendMsgMulti";
    case Feature::ChoicePairs:
      return "wctp-ChoicePair";
    case Feature::ReturnToSvc:
      return "wctp-ReturnToSvc";
    case Feature::DeviceLocation:
      return "wctp-DeviceLocation";
  }
  return {};
}

}  // namespace

std::string_view VersionName(ProtocolVersion version) {
  return factsOf(version).name;
}

std::optional<ProtocolVersion> ParseVersionName(std::string_view name) {
  for (const auto version : AllVersions)
    if (factsOf(version).name == name) return version;
  return std::nullopt;
}

std::string_view VersionValue(ProtocolVersion version) {
  return factsOf(version).value;
}

std::string_view DtdName(ProtocolVersion version) {
  return factsOf(version).dtdName;
}

std::string_view DtdLocation(ProtocolVersion version) {
  return factsOf(version).dtdLocation;
}

std::optional<ProtocolVersion> VersionOfValue(std::string_view value) {
  // Lowering the case first lets ".DTD" be removed as well: "WCTP-DTD-V1R2.DTD" becomes
  // "wctp-dtd-v1r2" and gives V1_2. The names and values in Facts must therefore stay in lower
  // case to be found.
  Text written = lowerCase(value);
  if (written.ends_with(".dtd")) written.resize(written.size() - 4);
  // No row of the table holds this form, so the loop below would miss it.
  if (written == "wctp-dtd-v1r0") return ProtocolVersion::V1_0;
  for (const auto version : AllVersions) {
    const auto& facts = factsOf(version);
    if (written == facts.name || written == facts.value || written == facts.dtdName) return version;
  }
  return std::nullopt;
}

ProtocolVersion FirstVersionWith(Feature feature) {
  switch (feature) {
    case Feature::VersionQuery:
    case Feature::Token:
      return ProtocolVersion::V1_1;
    case Feature::SendMsgMulti:
    case Feature::ChoicePairs:
    case Feature::ReturnToSvc:
      return ProtocolVersion::V1_2;
    case Feature::DeviceLocation:
      return ProtocolVersion::V1_3;
  }
  return ProtocolVersion::V1_3;
}

bool Defines(ProtocolVersion version, Feature feature) {
  return version >= FirstVersionWith(feature);
}

void RequireFeature(ProtocolVersion version, Feature feature) {
  if (Defines(version, feature)) return;
  // For V1_1 and SendMsgMulti the text reads "WCTP 1.1 has no wctp-SendMsgMulti (it came with WCTP
  // 1.2)".
  throw Error(errc::InvalidCall, "WCTP " + Text(VersionName(version)) + " has no " +
                                     Text(featureName(feature)) + " (it came with WCTP " +
                                     Text(VersionName(FirstVersionWith(feature))) + ")");
}

bool IsWctpVersionSetting(std::string_view value) {
  return value == "auto" || ParseVersionName(value).has_value();
}

bool HasMessageToMany(std::string_view version) {
  // The setting "auto" names no version, so it gives false here although IsWctpVersionSetting
  // accepts it.
  const auto named = ParseVersionName(version);
  return named && Defines(*named, Feature::SendMsgMulti);
}

DeclaredVersion DocumentVersion(std::string_view document) {
  DeclaredVersion declared;
  Steps::skipSilently()([&] {
    // attributeIn fails on a value without its closing quote. Neither field has been assigned by
    // then, so declared keeps an empty value and no version, and readAs falls back to 1.0.
    declared.value = attributeIn(firstStartTag(document, element::Operation.name), "wctpVersion=");
    declared.version = VersionOfValue(declared.value);
  });
  return declared;
}

}  // namespace wctp
