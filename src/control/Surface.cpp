// The control's surface: construction, properties, persistence, error reporting.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "control/ControlImpl.h"
#include "control/DocumentVersions.h"
#include "modWCTP/TextSearch.h"
#include "wctp/Settings.h"

namespace wctp {

namespace {

// Twips are 1/1440 inch, so 500 of them are about 0.35 inch. Resize uses the value for both width
// and height.
constexpr std::int32_t FixedExtentTwips = 500;

// Conversions of stored values into the settings' types, failing as a typed assignment would.

std::int32_t toInt32(const PropertyValue& value) {
  if (const auto* b = std::get_if<bool>(&value)) return *b ? -1 : 0;
  if (const auto* i = std::get_if<std::int32_t>(&value)) return *i;
  const auto& text = std::get<Text>(value);
  const auto lower = lowerCase(text);
  if (lower == "true") return -1;
  if (lower == "false") return 0;
  double number = 0;
  const auto* first = text.data();
  const auto* last = text.data() + text.size();
  while (first != last && *first == ' ') ++first;
  const auto [end, ec] = std::from_chars(first, last, number);
  if (ec != std::errc() || first == last || std::any_of(end, last, [](char c) { return c != ' '; }))
    throw Error(errc::TypeMismatch, "Type mismatch");
  const double rounded = std::nearbyint(number);
  // Asked as "within", so that a stored "nan", which compares false with everything, is outside.
  if (!(rounded >= std::numeric_limits<std::int32_t>::min() &&
        rounded <= std::numeric_limits<std::int32_t>::max()))
    throw Error(errc::Overflow, "Overflow");
  return static_cast<std::int32_t>(rounded);
}

std::int16_t toInt16(const PropertyValue& value) {
  // Goes through the 32-bit conversion so that text and switches follow the same rules, then
  // narrows: 40000 is valid there but overflows here, since the 16-bit maximum is 32767.
  const auto wide = toInt32(value);
  if (wide < std::numeric_limits<std::int16_t>::min() ||
      wide > std::numeric_limits<std::int16_t>::max())
    throw Error(errc::Overflow, "Overflow");
  return static_cast<std::int16_t>(wide);
}

WctpBool toBool(const PropertyValue& value) {
  if (const auto* b = std::get_if<bool>(&value)) return *b ? WctpTrue : WctpFalse;
  // A number is kept as it is and not reduced to true or false, so a stored 3 stays 3. Save relies
  // on this to carry an unusual DebugFlag through a save and a load.
  return toInt16(value);
}

Text toText(const PropertyValue& value) {
  // toInt32 compares in lower case, so these words convert back to the same switch.
  if (const auto* b = std::get_if<bool>(&value)) return *b ? "True" : "False";
  if (const auto* i = std::get_if<std::int32_t>(&value)) return std::to_string(*i);
  return std::get<Text>(value);
}

// Positions in received text are 32-bit: a request limit must leave them room.
WctpOptions withinPositions(WctpOptions options) {
  // Half of 2147483647 is 1073741823. A limit of 2000000000 is lowered to that, and one of 65536
  // stays as it is.
  constexpr std::size_t largest = std::numeric_limits<std::int32_t>::max() / 2;
  options.serverMaxRequestBytes = std::min(options.serverMaxRequestBytes, largest);
  return options;
}

// read and write take the name and the default from the same Setting, so loading and saving can't
// disagree about either.
PropertyValue read(PropertyBag& bag, const Setting& setting) {
  return bag.ReadProperty(setting.name, setting.defaultValue);
}

void write(PropertyBag& bag, const Setting& setting, const PropertyValue& value) {
  bag.WriteProperty(setting.name, value, setting.defaultValue);
}

template <class Part>
void require(const std::unique_ptr<Part>& part, const char* what) {
  if (!part) throw std::invalid_argument(std::string("WctpControl: missing component ") + what);
}

// The components, once each is known to be there.
WctpComponents complete(WctpComponents parts) {
  require(parts.submit, "submit");
  require(parts.poll, "poll");
  require(parts.server, "server");
  require(parts.pollTimer, "pollTimer");
  require(parts.serverTimer, "serverTimer");
  if (!parts.clock || !parts.zone || !parts.secrets)
    throw std::invalid_argument("WctpControl: clock, zone and secrets are required");
  return parts;
}

}  // namespace

// --- Construction ---

WctpControl::Impl::Impl(WctpComponents parts, WctpEvents& sink, HostSite* hostSite,
                        WctpOptions limits)
    : clock(parts.clock),
      zone(parts.zone),
      secrets(parts.secrets),
      site(hostSite),
      options(withinPositions(limits)),
      events(sink),
      diagnostics(events, settings, limits.noticeRefusals),
      context{settings, *clock, *zone, events, diagnostics, codes},
      submitter(std::move(parts.submit), context, versions),
      incoming(context, submitter),
      poller(std::move(parts.poll), std::move(parts.pollTimer), context, incoming, versions),
      server(std::move(parts.server), std::move(parts.serverTimer), context, options, incoming) {
  Initialise();
}

WctpControl::WctpControl(WctpComponents components, WctpEvents& events, HostSite* site,
                         WctpOptions options)
    : impl_(std::make_unique<Impl>(complete(std::move(components)), events, site, options)) {}

// Defined here because destroying the unique_ptr needs the complete Impl type, which a user of the
// public header need not have.
WctpControl::~WctpControl() = default;

// --- Surface routines ---

void WctpControl::Impl::Initialise() {
  settings.SenderID = settings::SenderID.defaultText();
  settings.PollerID = settings::PollerID.defaultText();
  settings.pollerpassword = SecretText(settings::PollerPassword.defaultText());
  settings.MinPollInterval = settings::MinPollInterval.defaultNumber();
  settings.MaxServers = static_cast<std::int16_t>(settings::MaxServers.defaultNumber());
  settings.URL = settings::URL.defaultText();
  settings.SubmitTimeout = static_cast<std::int16_t>(settings::SubmitTimeout.defaultNumber());
  settings.DebugFlag = settings::DebugFlag.defaultSwitch() ? WctpTrue : WctpFalse;
  settings.SecurityCode = SecretText(settings::SecurityCode.defaultText());
  settings.MiscInfo = settings::MiscInfo.defaultText();
  settings.AuthorizationCode = settings::AuthorizationCode.defaultText();
  settings.CaFile = settings::CaFile.defaultText();
  settings.ClientCertFile = settings::ClientCertFile.defaultText();
  settings.ClientKeyFile = settings::ClientKeyFile.defaultText();
  settings.ClientKeyPassphrase = SecretText(settings::ClientKeyPassphrase.defaultText());
  settings.TlsVerify = settings::TlsVerify.defaultSwitch() ? WctpTrue : WctpFalse;
  settings.ServerBindAddress = settings::ServerBindAddress.defaultText();
  settings.ServerAllow = settings::ServerAllow.defaultText();
  settings.ServerTlsCert = settings::ServerTlsCert.defaultText();
  settings.ServerTlsKey = settings::ServerTlsKey.defaultText();
  settings.WctpVersion = settings::WctpVersion.defaultText();
  settings.WctpToken = SecretText(settings::WctpToken.defaultText());
}

void WctpControl::Impl::Load(PropertyBag& bag) {
  submitter.proxy(toText(read(bag, settings::Proxy)));
  settings.SenderID = toText(read(bag, settings::SenderID));
  settings.PollerID = toText(read(bag, settings::PollerID));
  settings.pollerpassword = secrets->Unprotect(toText(read(bag, settings::PollerPassword)));
  settings.MinPollInterval = toInt32(read(bag, settings::MinPollInterval));
  settings.MaxServers = toInt16(read(bag, settings::MaxServers));
  server.localPort(toInt32(read(bag, settings::ServerPort)));
  settings.URL = toText(read(bag, settings::URL));
  settings.DebugFlag = toBool(read(bag, settings::DebugFlag));
  settings.SubmitTimeout = toInt16(read(bag, settings::SubmitTimeout));
  settings.SecurityCode = secrets->Unprotect(toText(read(bag, settings::SecurityCode)));
  settings.MiscInfo = toText(read(bag, settings::MiscInfo));
  settings.AuthorizationCode = toText(read(bag, settings::AuthorizationCode));
  settings.CaFile = toText(read(bag, settings::CaFile));
  settings.ClientCertFile = toText(read(bag, settings::ClientCertFile));
  settings.ClientKeyFile = toText(read(bag, settings::ClientKeyFile));
  settings.ClientKeyPassphrase =
      secrets->Unprotect(toText(read(bag, settings::ClientKeyPassphrase)));
  settings.TlsVerify = toBool(read(bag, settings::TlsVerify));
  settings.ServerBindAddress = toText(read(bag, settings::ServerBindAddress));
  settings.ServerAllow = toText(read(bag, settings::ServerAllow));
  settings.ServerTlsCert = toText(read(bag, settings::ServerTlsCert));
  settings.ServerTlsKey = toText(read(bag, settings::ServerTlsKey));
  const auto version = toText(read(bag, settings::WctpVersion));
  RequireVersionSetting(version);
  settings.WctpVersion = version;
  settings.WctpToken = secrets->Unprotect(toText(read(bag, settings::WctpToken)));
}

void WctpControl::Impl::Save(PropertyBag& bag) const {
  write(bag, settings::Proxy, submitter.proxy());
  write(bag, settings::SenderID, settings.SenderID);
  write(bag, settings::PollerID, settings.PollerID);
  write(bag, settings::PollerPassword, protectedForm(settings.pollerpassword.reveal()));
  write(bag, settings::MinPollInterval, settings.MinPollInterval);
  write(bag, settings::MaxServers, std::int32_t{settings.MaxServers});
  write(bag, settings::ServerPort, server.localPort());
  write(bag, settings::URL, settings.URL);
  // True and false stay as they were stored; any other value is kept as its number.
  if (settings.DebugFlag == WctpTrue || settings.DebugFlag == WctpFalse) {
    write(bag, settings::DebugFlag, settings.DebugFlag == WctpTrue);
  } else {
    write(bag, settings::DebugFlag, std::int32_t{settings.DebugFlag});
  }
  write(bag, settings::SubmitTimeout, std::int32_t{settings.SubmitTimeout});
  write(bag, settings::SecurityCode, protectedForm(settings.SecurityCode.reveal()));
  write(bag, settings::MiscInfo, settings.MiscInfo);
  write(bag, settings::AuthorizationCode, settings.AuthorizationCode);
  write(bag, settings::CaFile, settings.CaFile);
  write(bag, settings::ClientCertFile, settings.ClientCertFile);
  write(bag, settings::ClientKeyFile, settings.ClientKeyFile);
  write(bag, settings::ClientKeyPassphrase, protectedForm(settings.ClientKeyPassphrase.reveal()));
  write(bag, settings::TlsVerify, settings.TlsVerify != WctpFalse);
  write(bag, settings::ServerBindAddress, settings.ServerBindAddress);
  write(bag, settings::ServerAllow, settings.ServerAllow);
  write(bag, settings::ServerTlsCert, settings.ServerTlsCert);
  write(bag, settings::ServerTlsKey, settings.ServerTlsKey);
  write(bag, settings::WctpVersion, settings.WctpVersion);
  write(bag, settings::WctpToken, protectedForm(settings.WctpToken.reveal()));
}

Text WctpControl::Impl::protectedForm(const Text& secret) const {
  return secret.empty() ? Text() : secrets->Protect(secret);
}

// The control has a fixed size, so every resize sets it back to that size. Each assignment is a
// step of its own, so a failure in one is skipped and the other still runs.
void WctpControl::Impl::Resize() {
  const auto step = Steps::skipSilently();
  step([&] { width = FixedExtentTwips; });
  step([&] { height = FixedExtentTwips; });
}

void WctpControl::Impl::setMaxServers(std::int16_t value) {
  // Without a site the host counts as running: the setting then comes only from saved settings.
  if (!site || site->UserMode())
    throw Error(errc::NotSupportedAtRunTime, "Property is read-only at run time");
  settings.MaxServers = value == 0 ? std::int16_t{1} : value;
  notify(settings::MaxServers.name);
}

void WctpControl::Impl::setMinPollInterval(std::int32_t value) {
  settings.MinPollInterval = value < 1 ? 1 : value;
  notify(settings::MinPollInterval.name);
}

void WctpControl::Impl::notify(const char* key) const {
  // The site is optional. Without one a setter still stores its value, and there is simply nobody
  // to tell.
  if (site) site->PropertyChanged(key);
}

// --- The public surface forwards to the routines ---

std::int16_t WctpControl::SubmitTimeout() const {
  return impl_->settings.SubmitTimeout;
}
void WctpControl::SubmitTimeout(std::int16_t value) {
  impl_->settings.SubmitTimeout = value;
  impl_->notify(settings::SubmitTimeout.name);
}
WctpBool WctpControl::StillExecuting() const {
  return impl_->submitter.executing() ? WctpTrue : WctpFalse;
}
std::int32_t WctpControl::LastResultCode() const {
  return impl_->codes.resultCode();
}
std::int32_t WctpControl::LastHttpStatus() const {
  return impl_->codes.httpStatus();
}

WctpBool WctpControl::DebugFlag() const {
  return impl_->settings.DebugFlag;
}
void WctpControl::DebugFlag(WctpBool value) {
  impl_->settings.DebugFlag = value;
  impl_->notify(settings::DebugFlag.name);
}
Text WctpControl::URL() const {
  return impl_->settings.URL;
}
void WctpControl::URL(const Text& value) {
  impl_->settings.URL = value;
  impl_->notify(settings::URL.name);
}
Text WctpControl::SenderID() const {
  return impl_->settings.SenderID;
}
void WctpControl::SenderID(const Text& value) {
  impl_->settings.SenderID = value;
  impl_->notify(settings::SenderID.name);
}
Text WctpControl::PollerID() const {
  return impl_->settings.PollerID;
}
void WctpControl::PollerID(const Text& value) {
  impl_->settings.PollerID = value;
  impl_->notify(settings::PollerID.name);
}
Text WctpControl::pollerpassword() const {
  return impl_->settings.pollerpassword.reveal();
}
void WctpControl::pollerpassword(const Text& value) {
  impl_->settings.pollerpassword = SecretText(value);
  impl_->notify(settings::PollerPassword.name);
}
std::int32_t WctpControl::MinPollInterval() const {
  return impl_->settings.MinPollInterval;
}
void WctpControl::MinPollInterval(std::int32_t value) {
  impl_->setMinPollInterval(value);
}
std::int16_t WctpControl::MaxServers() const {
  return impl_->settings.MaxServers;
}
void WctpControl::MaxServers(std::int16_t value) {
  impl_->setMaxServers(value);
}
Text WctpControl::SecurityCode() const {
  return impl_->settings.SecurityCode.reveal();
}
void WctpControl::SecurityCode(const Text& value) {
  impl_->settings.SecurityCode = SecretText(value);
  impl_->notify(settings::SecurityCode.name);
}
Text WctpControl::MiscInfo() const {
  return impl_->settings.MiscInfo;
}
void WctpControl::MiscInfo(const Text& value) {
  impl_->settings.MiscInfo = value;
  impl_->notify(settings::MiscInfo.name);
}
Text WctpControl::AuthorizationCode() const {
  return impl_->settings.AuthorizationCode;
}
void WctpControl::AuthorizationCode(const Text& value) {
  impl_->settings.AuthorizationCode = value;
  impl_->notify(settings::AuthorizationCode.name);
}
Text WctpControl::CaFile() const {
  return impl_->settings.CaFile;
}
void WctpControl::CaFile(const Text& value) {
  impl_->settings.CaFile = value;
  impl_->notify(settings::CaFile.name);
}
Text WctpControl::ClientCertFile() const {
  return impl_->settings.ClientCertFile;
}
void WctpControl::ClientCertFile(const Text& value) {
  impl_->settings.ClientCertFile = value;
  impl_->notify(settings::ClientCertFile.name);
}
Text WctpControl::ClientKeyFile() const {
  return impl_->settings.ClientKeyFile;
}
void WctpControl::ClientKeyFile(const Text& value) {
  impl_->settings.ClientKeyFile = value;
  impl_->notify(settings::ClientKeyFile.name);
}
Text WctpControl::ClientKeyPassphrase() const {
  return impl_->settings.ClientKeyPassphrase.reveal();
}
void WctpControl::ClientKeyPassphrase(const Text& value) {
  impl_->settings.ClientKeyPassphrase = SecretText(value);
  impl_->notify(settings::ClientKeyPassphrase.name);
}
WctpBool WctpControl::TlsVerify() const {
  return impl_->settings.TlsVerify;
}
void WctpControl::TlsVerify(WctpBool value) {
  impl_->settings.TlsVerify = value;
  impl_->notify(settings::TlsVerify.name);
}
Text WctpControl::ServerBindAddress() const {
  return impl_->settings.ServerBindAddress;
}
void WctpControl::ServerBindAddress(const Text& value) {
  impl_->settings.ServerBindAddress = value;
  impl_->notify(settings::ServerBindAddress.name);
}
Text WctpControl::ServerAllow() const {
  return impl_->settings.ServerAllow;
}
void WctpControl::ServerAllow(const Text& value) {
  impl_->settings.ServerAllow = value;
  impl_->notify(settings::ServerAllow.name);
}
Text WctpControl::ServerTlsCert() const {
  return impl_->settings.ServerTlsCert;
}
void WctpControl::ServerTlsCert(const Text& value) {
  impl_->settings.ServerTlsCert = value;
  impl_->notify(settings::ServerTlsCert.name);
}
Text WctpControl::ServerTlsKey() const {
  return impl_->settings.ServerTlsKey;
}
void WctpControl::ServerTlsKey(const Text& value) {
  impl_->settings.ServerTlsKey = value;
  impl_->notify(settings::ServerTlsKey.name);
}
Text WctpControl::WctpVersion() const {
  return impl_->settings.WctpVersion;
}
void WctpControl::WctpVersion(const Text& value) {
  RequireVersionSetting(value);
  impl_->settings.WctpVersion = value;
  impl_->notify(settings::WctpVersion.name);
}
Text WctpControl::NegotiatedVersion() const {
  const auto found = impl_->versions.found();
  return found ? Text(VersionName(*found)) : Text();
}
void WctpControl::NegotiatedVersion(const Text& value) {
  if (value.empty()) {
    impl_->versions.found(std::nullopt);
    return;
  }
  const auto version = ParseVersionName(value);
  if (!version)
    throw Error(errc::InvalidCall,
                "a negotiated version is 1.0, 1.1, 1.2 or 1.3, not \"" + value + "\"");
  impl_->versions.found(version);
}
Text WctpControl::WctpToken() const {
  return impl_->settings.WctpToken.reveal();
}
void WctpControl::WctpToken(const Text& value) {
  impl_->settings.WctpToken = SecretText(value);
  impl_->notify(settings::WctpToken.name);
}

std::int16_t WctpControl::WCTPPolling(WCTPPollingOperation Operation) {
  return impl_->poller.WCTPPolling(Operation);
}
std::int16_t WctpControl::WCTPServer(WCTPServerOperation Operation, std::int32_t ServerPort) {
  return unlessAbandoned([&] { return impl_->server.WCTPServer(Operation, ServerPort); });
}
std::int16_t WctpControl::SendTransientQuery(const Text& DeviceID, const Text& TrackingNumber) {
  return unlessAbandoned(
      [&] { return impl_->submitter.SendTransientQuery(DeviceID, TrackingNumber); });
}
std::int16_t WctpControl::SendBinaryMsg(Text& MsgID, const Text& DeviceID, std::int32_t SubmitFlags,
                                        WctpBool UseBase64, WctpBool UseFLEXSuite,
                                        const ByteArray& bData) {
  return unlessAbandoned([&] {
    return impl_->submitter.SendBinaryMsg(MsgID, DeviceID, SubmitFlags, UseBase64, UseFLEXSuite,
                                          bData);
  });
}
std::int16_t WctpControl::SendTransientBinaryMsg(const Text& DeviceID, std::int32_t SubmitFlags,
                                                 WctpBool UseBase64, WctpBool UseFLEXSuite,
                                                 const ByteArray& bData) {
  return unlessAbandoned([&] {
    return impl_->submitter.SendTransientBinaryMsg(DeviceID, SubmitFlags, UseBase64, UseFLEXSuite,
                                                   bData);
  });
}
std::int16_t WctpControl::SendMsg(Text& MsgID, const Text& DeviceID, std::int32_t SubmitFlags,
                                  const Text& Msg) {
  // One empty element 0 selects the plain text form.
  return SendMCRMsg(MsgID, DeviceID, SubmitFlags, Msg, TextArray(0, {Text()}));
}
std::int16_t WctpControl::SendMCRMsg(Text& MsgID, const Text& DeviceID, std::int32_t SubmitFlags,
                                     const Text& Msg, const TextArray& MCR) {
  return unlessAbandoned(
      [&] { return impl_->submitter.SendMCRMsg(MsgID, DeviceID, SubmitFlags, Msg, MCR); });
}
std::int16_t WctpControl::SendTransientMsg(const Text& DeviceID, std::int32_t SubmitFlags,
                                           const Text& Msg) {
  return SendTransientMCRMsg(DeviceID, SubmitFlags, Msg, TextArray(0, {Text()}));
}
std::int16_t WctpControl::SendTransientMCRMsg(const Text& DeviceID, std::int32_t SubmitFlags,
                                              const Text& Msg, const TextArray& MCR) {
  return unlessAbandoned(
      [&] { return impl_->submitter.SendTransientMCRMsg(DeviceID, SubmitFlags, Msg, MCR); });
}
std::int16_t WctpControl::SubmitXML(const Text& XML) {
  return unlessAbandoned([&] { return impl_->submitter.SubmitXML(XML); });
}

std::int16_t WctpControl::SendBinaryMsg(Text& MsgID, const Text& DeviceID, std::int32_t SubmitFlags,
                                        WctpBool UseBase64, WctpBool UseFLEXSuite,
                                        const ByteArray& bData, const WctpMessageOptions& options) {
  return impl_->submitter.SendBinaryMsg(MsgID, DeviceID, SubmitFlags, UseBase64, UseFLEXSuite,
                                        bData, options);
}
std::int16_t WctpControl::SendTransientBinaryMsg(const Text& DeviceID, std::int32_t SubmitFlags,
                                                 WctpBool UseBase64, WctpBool UseFLEXSuite,
                                                 const ByteArray& bData,
                                                 const WctpMessageOptions& options) {
  return impl_->submitter.SendTransientBinaryMsg(DeviceID, SubmitFlags, UseBase64, UseFLEXSuite,
                                                 bData, options);
}
std::int16_t WctpControl::SendMsg(Text& MsgID, const Text& DeviceID, std::int32_t SubmitFlags,
                                  const Text& Msg, const WctpMessageOptions& options) {
  return SendMCRMsg(MsgID, DeviceID, SubmitFlags, Msg, TextArray(0, {Text()}), options);
}
std::int16_t WctpControl::SendMCRMsg(Text& MsgID, const Text& DeviceID, std::int32_t SubmitFlags,
                                     const Text& Msg, const TextArray& MCR,
                                     const WctpMessageOptions& options) {
  return impl_->submitter.SendMCRMsg(MsgID, DeviceID, SubmitFlags, Msg, MCR, options);
}
std::int16_t WctpControl::SendTransientMsg(const Text& DeviceID, std::int32_t SubmitFlags,
                                           const Text& Msg, const WctpMessageOptions& options) {
  return SendTransientMCRMsg(DeviceID, SubmitFlags, Msg, TextArray(0, {Text()}), options);
}
std::int16_t WctpControl::SendTransientMCRMsg(const Text& DeviceID, std::int32_t SubmitFlags,
                                              const Text& Msg, const TextArray& MCR,
                                              const WctpMessageOptions& options) {
  return impl_->submitter.SendTransientMCRMsg(DeviceID, SubmitFlags, Msg, MCR, options);
}
std::int16_t WctpControl::LookupSubscriber(Text& MsgID, const Text& DeviceID,
                                           const WctpMessageOptions& options) {
  return impl_->submitter.LookupSubscriber(MsgID, DeviceID, options);
}
std::int16_t WctpControl::VersionQuery() {
  return impl_->submitter.VersionQuery();
}
std::int16_t WctpControl::SendMsgMulti(Text& MsgID, const TextArray& DeviceIDs,
                                       std::int32_t SubmitFlags, const Text& Msg,
                                       const TextArray& MCR, WctpBool AllRecipsRequired,
                                       const WctpMessageOptions& options) {
  return impl_->submitter.SendMsgMulti(MsgID, DeviceIDs, SubmitFlags, Msg, MCR, AllRecipsRequired,
                                       options);
}
std::int16_t WctpControl::DeviceLocation(Text& MsgID, const Text& DeviceID, const Text& FixType,
                                         const WctpMessageOptions& options) {
  return impl_->submitter.DeviceLocation(MsgID, DeviceID, FixType, options);
}
std::int16_t WctpControl::ReturnToSvc(const Text& DeviceID) {
  return impl_->submitter.ReturnToSvc(DeviceID);
}

// Puts the settings back to their defaults at the host's request, with the same limits as at
// construction: the proxy and the port stay, and no notices are sent.
void WctpControl::Initialise() {
  impl_->Initialise();
}
void WctpControl::Load(PropertyBag& bag) {
  impl_->Load(bag);
}
void WctpControl::Save(PropertyBag& bag) const {
  impl_->Save(bag);
}
// The parameters are unnamed because the size asked for plays no part; the Impl sets its fixed
// extent whatever the host passes.
void WctpControl::Resize(std::int32_t, std::int32_t) {
  impl_->Resize();
}
std::int32_t WctpControl::Width() const {
  return impl_->width;
}
std::int32_t WctpControl::Height() const {
  return impl_->height;
}

void WctpControl::WCTPServerRefresh() {
  impl_->server.refreshReach();
}

std::int32_t WctpControl::ServerLocalPort() const {
  return impl_->server.localPort();
}
bool WctpControl::ServerListening() const {
  return impl_->server.listening();
}
bool WctpControl::PollExecuting() const {
  return impl_->poller.executing();
}
bool WctpControl::AcknowledgementPending() const {
  return impl_->poller.acknowledgementPending();
}

// --- The poller's acknowledgement state ---

Text WctpControl::PendingSequenceNo() const {
  return impl_->poller.pendingSequenceNo();
}
void WctpControl::PendingSequenceNo(const Text& value) {
  impl_->poller.pendingSequenceNo(value);
}
Text WctpControl::SequenceNoInFlight() const {
  return impl_->poller.sequenceNoInFlight();
}
void WctpControl::SequenceNoInFlight(const Text& value) {
  impl_->poller.restoreSequenceNoInFlight(value);
}

}  // namespace wctp
