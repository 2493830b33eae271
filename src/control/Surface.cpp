// The control's surface: construction, properties, persistence, error reporting.
#include <algorithm>
#include <charconv>
#include <limits>

#include "base/Rounding.h"
#include "control/ControlImpl.h"
#include "modWCTP/TextSearch.h"
#include "wctp/Settings.h"

namespace wctp {

namespace {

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
  const double rounded = nearbyWhole(number);
  // Asked as "within", so that a stored "nan", which compares false with everything, is outside.
  if (!(rounded >= std::numeric_limits<std::int32_t>::min() &&
        rounded <= std::numeric_limits<std::int32_t>::max()))
    throw Error(errc::Overflow, "Overflow");
  return static_cast<std::int32_t>(rounded);
}

std::int16_t toInt16(const PropertyValue& value) {
  const auto wide = toInt32(value);
  if (wide < std::numeric_limits<std::int16_t>::min() ||
      wide > std::numeric_limits<std::int16_t>::max())
    throw Error(errc::Overflow, "Overflow");
  return static_cast<std::int16_t>(wide);
}

WctpBool toBool(const PropertyValue& value) {
  if (const auto* b = std::get_if<bool>(&value)) return *b ? WctpTrue : WctpFalse;
  return toInt16(value);
}

Text toText(const PropertyValue& value) {
  if (const auto* b = std::get_if<bool>(&value)) return *b ? "True" : "False";
  if (const auto* i = std::get_if<std::int32_t>(&value)) return std::to_string(*i);
  return std::get<Text>(value);
}

// Positions in received text are 32-bit: a request limit must leave them room.
WctpOptions withinPositions(WctpOptions options) {
  constexpr std::size_t largest = std::numeric_limits<std::int32_t>::max() / 2;
  options.serverMaxRequestBytes = std::min(options.serverMaxRequestBytes, largest);
  return options;
}

PropertyValue read(PropertyBag& bag, const Setting& setting) {
  return bag.ReadProperty(setting.name, setting.defaultValue);
}

void write(PropertyBag& bag, const Setting& setting, const PropertyValue& value) {
  bag.WriteProperty(setting.name, value, setting.defaultValue);
}

template <class Part>
Part& required(const std::unique_ptr<Part>& part, const char* what) {
  if (!part) throw std::invalid_argument(std::string("WctpControl: missing component ") + what);
  return *part;
}

}  // namespace

// --- Construction ---

WctpControl::Impl::Impl(WctpComponents components, WctpEvents& sink, HostSite* hostSite,
                        WctpOptions limits)
    : parts(std::move(components)),
      m_WCTPSubmit(required(parts.submit, "submit")),
      m_WCTPPoll(required(parts.poll, "poll")),
      m_WCTPServer(required(parts.server, "server")),
      m_Timer(required(parts.pollTimer, "pollTimer")),
      m_ServerTimer(required(parts.serverTimer, "serverTimer")),
      events(sink),
      site(hostSite),
      options(withinPositions(limits)) {
  if (!parts.clock || !parts.zone || !parts.secrets)
    throw std::invalid_argument("WctpControl: clock, zone and secrets are required");
  m_Timer.Enabled(false);
  m_Timer.Interval(1000);
  m_ServerTimer.Enabled(false);
  m_ServerTimer.Interval(ServerTickMilliseconds);
  // Each notice of a component enters the control here; a handler that destroys the control
  // abandons the routine, which then returns straight to the component.
  m_WCTPSubmit.onStateChanged(
      [this](std::int16_t state) { unlessAbandoned([&] { m_WCTPSubmit_StateChanged(state); }); });
  m_WCTPPoll.onStateChanged(
      [this](std::int16_t state) { unlessAbandoned([&] { m_WCTPPoll_StateChanged(state); }); });
  m_Timer.onTimer([this] { unlessAbandoned([&] { m_Timer_Timer(); }); });
  m_ServerTimer.onTimer([this] { unlessAbandoned([&] { m_ServerTimer_Timer(); }); });
  m_WCTPServer.onEvents({
      [this](std::int16_t i, std::int32_t id) {
        unlessAbandoned([&] { m_WCTPServer_ConnectionRequest(i, id); });
      },
      [this](std::int16_t i, std::int32_t n) {
        unlessAbandoned([&] { m_WCTPServer_DataArrival(i, n); });
      },
      [this](std::int16_t i) { unlessAbandoned([&] { m_WCTPServer_SendComplete(i); }); },
      [this](std::int16_t i) { unlessAbandoned([&] { m_WCTPServer_Close(i); }); },
      [this](std::int16_t i, std::int16_t number, const Text& description, bool& cancel) {
        unlessAbandoned([&] { m_WCTPServer_Error(i, number, description, cancel); });
      },
  });
  Initialise();
}

WctpControl::WctpControl(WctpComponents components, WctpEvents& events, HostSite* site,
                         WctpOptions options)
    : impl_(std::make_unique<Impl>(std::move(components), events, site, options)) {}

WctpControl::~WctpControl() = default;

// --- Surface routines ---

void WctpControl::Impl::Initialise() {
  SenderID = settings::SenderID.defaultText();
  PollerID = settings::PollerID.defaultText();
  pollerpassword = SecretText(settings::PollerPassword.defaultText());
  MinPollInterval = settings::MinPollInterval.defaultNumber();
  MaxServers = static_cast<std::int16_t>(settings::MaxServers.defaultNumber());
  URL = settings::URL.defaultText();
  SubmitTimeout = static_cast<std::int16_t>(settings::SubmitTimeout.defaultNumber());
  DebugFlag = settings::DebugFlag.defaultSwitch() ? WctpTrue : WctpFalse;
  SecurityCode = SecretText(settings::SecurityCode.defaultText());
  MiscInfo = settings::MiscInfo.defaultText();
  AuthorizationCode = settings::AuthorizationCode.defaultText();
  CaFile = settings::CaFile.defaultText();
  ClientCertFile = settings::ClientCertFile.defaultText();
  ClientKeyFile = settings::ClientKeyFile.defaultText();
  ClientKeyPassphrase = SecretText(settings::ClientKeyPassphrase.defaultText());
  TlsVerify = settings::TlsVerify.defaultSwitch() ? WctpTrue : WctpFalse;
  ServerBindAddress = settings::ServerBindAddress.defaultText();
  ServerAllow = settings::ServerAllow.defaultText();
  ServerTlsCert = settings::ServerTlsCert.defaultText();
  ServerTlsKey = settings::ServerTlsKey.defaultText();
}

void WctpControl::Impl::Load(PropertyBag& bag) {
  m_WCTPSubmit.Proxy(toText(read(bag, settings::Proxy)));
  SenderID = toText(read(bag, settings::SenderID));
  PollerID = toText(read(bag, settings::PollerID));
  pollerpassword = parts.secrets->Unprotect(toText(read(bag, settings::PollerPassword)));
  MinPollInterval = toInt32(read(bag, settings::MinPollInterval));
  MaxServers = toInt16(read(bag, settings::MaxServers));
  m_WCTPServer.LocalPort(0, toInt32(read(bag, settings::ServerPort)));
  URL = toText(read(bag, settings::URL));
  DebugFlag = toBool(read(bag, settings::DebugFlag));
  SubmitTimeout = toInt16(read(bag, settings::SubmitTimeout));
  SecurityCode = parts.secrets->Unprotect(toText(read(bag, settings::SecurityCode)));
  MiscInfo = toText(read(bag, settings::MiscInfo));
  AuthorizationCode = toText(read(bag, settings::AuthorizationCode));
  CaFile = toText(read(bag, settings::CaFile));
  ClientCertFile = toText(read(bag, settings::ClientCertFile));
  ClientKeyFile = toText(read(bag, settings::ClientKeyFile));
  ClientKeyPassphrase = parts.secrets->Unprotect(toText(read(bag, settings::ClientKeyPassphrase)));
  TlsVerify = toBool(read(bag, settings::TlsVerify));
  ServerBindAddress = toText(read(bag, settings::ServerBindAddress));
  ServerAllow = toText(read(bag, settings::ServerAllow));
  ServerTlsCert = toText(read(bag, settings::ServerTlsCert));
  ServerTlsKey = toText(read(bag, settings::ServerTlsKey));
}

void WctpControl::Impl::Save(PropertyBag& bag) const {
  write(bag, settings::Proxy, m_WCTPSubmit.Proxy());
  write(bag, settings::SenderID, SenderID);
  write(bag, settings::PollerID, PollerID);
  write(bag, settings::PollerPassword, protectedForm(pollerpassword.reveal()));
  write(bag, settings::MinPollInterval, MinPollInterval);
  write(bag, settings::MaxServers, std::int32_t{MaxServers});
  write(bag, settings::ServerPort, m_WCTPServer.LocalPort(0));
  write(bag, settings::URL, URL);
  // True and false stay as they were stored; any other value is kept as its number.
  if (DebugFlag == WctpTrue || DebugFlag == WctpFalse) {
    write(bag, settings::DebugFlag, DebugFlag == WctpTrue);
  } else {
    write(bag, settings::DebugFlag, std::int32_t{DebugFlag});
  }
  write(bag, settings::SubmitTimeout, std::int32_t{SubmitTimeout});
  write(bag, settings::SecurityCode, protectedForm(SecurityCode.reveal()));
  write(bag, settings::MiscInfo, MiscInfo);
  write(bag, settings::AuthorizationCode, AuthorizationCode);
  write(bag, settings::CaFile, CaFile);
  write(bag, settings::ClientCertFile, ClientCertFile);
  write(bag, settings::ClientKeyFile, ClientKeyFile);
  write(bag, settings::ClientKeyPassphrase, protectedForm(ClientKeyPassphrase.reveal()));
  write(bag, settings::TlsVerify, TlsVerify != WctpFalse);
  write(bag, settings::ServerBindAddress, ServerBindAddress);
  write(bag, settings::ServerAllow, ServerAllow);
  write(bag, settings::ServerTlsCert, ServerTlsCert);
  write(bag, settings::ServerTlsKey, ServerTlsKey);
}

Text WctpControl::Impl::protectedForm(const Text& secret) const {
  return secret.empty() ? Text() : parts.secrets->Protect(secret);
}

void WctpControl::Impl::Resize() {
  const auto step = Steps::skipSilently();
  step([&] { width = FixedExtentTwips; });
  step([&] { height = FixedExtentTwips; });
}

void WctpControl::Impl::setMaxServers(std::int16_t value) {
  // Without a site the host counts as running: the setting then comes only from saved settings.
  if (!site || site->UserMode())
    throw Error(errc::NotSupportedAtRunTime, "Property is read-only at run time");
  MaxServers = value == 0 ? std::int16_t{1} : value;
  notify(settings::MaxServers.name);
}

void WctpControl::Impl::setMinPollInterval(std::int32_t value) {
  MinPollInterval = value < 1 ? 1 : value;
  notify(settings::MinPollInterval.name);
}

void WctpControl::Impl::notify(const char* key) const {
  if (site) site->PropertyChanged(key);
}

void WctpControl::Impl::ReportError(const Text& task, std::int32_t number,
                                    const Text& description) {
  events.Error("Internal " + task, number, description);
}

Steps WctpControl::Impl::reportingAs(const char* task) {
  return Steps::reportAndContinue([this, task](const wctp::Error& failure) {
    ReportError(task, failure.number(), failure.description());
  });
}

void WctpControl::Impl::debug(const char* task, const Text& text) {
  if (debugging()) events.DebugData(task, text);
}

// --- The public surface forwards to the routines ---

std::int16_t WctpControl::SubmitTimeout() const {
  return impl_->SubmitTimeout;
}
void WctpControl::SubmitTimeout(std::int16_t value) {
  impl_->SubmitTimeout = value;
  impl_->notify(settings::SubmitTimeout.name);
}
WctpBool WctpControl::StillExecuting() const {
  return impl_->m_WCTPSubmit.StillExecuting() ? WctpTrue : WctpFalse;
}
std::int32_t WctpControl::LastResultCode() const {
  return impl_->LastResultCode;
}
std::int32_t WctpControl::LastHttpStatus() const {
  return impl_->LastHttpStatus;
}

WctpBool WctpControl::DebugFlag() const {
  return impl_->DebugFlag;
}
void WctpControl::DebugFlag(WctpBool value) {
  impl_->DebugFlag = value;
  impl_->notify(settings::DebugFlag.name);
}
Text WctpControl::URL() const {
  return impl_->URL;
}
void WctpControl::URL(const Text& value) {
  impl_->URL = value;
  impl_->notify(settings::URL.name);
}
Text WctpControl::SenderID() const {
  return impl_->SenderID;
}
void WctpControl::SenderID(const Text& value) {
  impl_->SenderID = value;
  impl_->notify(settings::SenderID.name);
}
Text WctpControl::PollerID() const {
  return impl_->PollerID;
}
void WctpControl::PollerID(const Text& value) {
  impl_->PollerID = value;
  impl_->notify(settings::PollerID.name);
}
Text WctpControl::pollerpassword() const {
  return impl_->pollerpassword.reveal();
}
void WctpControl::pollerpassword(const Text& value) {
  impl_->pollerpassword = SecretText(value);
  impl_->notify(settings::PollerPassword.name);
}
std::int32_t WctpControl::MinPollInterval() const {
  return impl_->MinPollInterval;
}
void WctpControl::MinPollInterval(std::int32_t value) {
  impl_->setMinPollInterval(value);
}
std::int16_t WctpControl::MaxServers() const {
  return impl_->MaxServers;
}
void WctpControl::MaxServers(std::int16_t value) {
  impl_->setMaxServers(value);
}
Text WctpControl::SecurityCode() const {
  return impl_->SecurityCode.reveal();
}
void WctpControl::SecurityCode(const Text& value) {
  impl_->SecurityCode = SecretText(value);
  impl_->notify(settings::SecurityCode.name);
}
Text WctpControl::MiscInfo() const {
  return impl_->MiscInfo;
}
void WctpControl::MiscInfo(const Text& value) {
  impl_->MiscInfo = value;
  impl_->notify(settings::MiscInfo.name);
}
Text WctpControl::AuthorizationCode() const {
  return impl_->AuthorizationCode;
}
void WctpControl::AuthorizationCode(const Text& value) {
  impl_->AuthorizationCode = value;
  impl_->notify(settings::AuthorizationCode.name);
}
Text WctpControl::CaFile() const {
  return impl_->CaFile;
}
void WctpControl::CaFile(const Text& value) {
  impl_->CaFile = value;
  impl_->notify(settings::CaFile.name);
}
Text WctpControl::ClientCertFile() const {
  return impl_->ClientCertFile;
}
void WctpControl::ClientCertFile(const Text& value) {
  impl_->ClientCertFile = value;
  impl_->notify(settings::ClientCertFile.name);
}
Text WctpControl::ClientKeyFile() const {
  return impl_->ClientKeyFile;
}
void WctpControl::ClientKeyFile(const Text& value) {
  impl_->ClientKeyFile = value;
  impl_->notify(settings::ClientKeyFile.name);
}
Text WctpControl::ClientKeyPassphrase() const {
  return impl_->ClientKeyPassphrase.reveal();
}
void WctpControl::ClientKeyPassphrase(const Text& value) {
  impl_->ClientKeyPassphrase = SecretText(value);
  impl_->notify(settings::ClientKeyPassphrase.name);
}
WctpBool WctpControl::TlsVerify() const {
  return impl_->TlsVerify;
}
void WctpControl::TlsVerify(WctpBool value) {
  impl_->TlsVerify = value;
  impl_->notify(settings::TlsVerify.name);
}
Text WctpControl::ServerBindAddress() const {
  return impl_->ServerBindAddress;
}
void WctpControl::ServerBindAddress(const Text& value) {
  impl_->ServerBindAddress = value;
  impl_->notify(settings::ServerBindAddress.name);
}
Text WctpControl::ServerAllow() const {
  return impl_->ServerAllow;
}
void WctpControl::ServerAllow(const Text& value) {
  impl_->ServerAllow = value;
  impl_->notify(settings::ServerAllow.name);
}
Text WctpControl::ServerTlsCert() const {
  return impl_->ServerTlsCert;
}
void WctpControl::ServerTlsCert(const Text& value) {
  impl_->ServerTlsCert = value;
  impl_->notify(settings::ServerTlsCert.name);
}
Text WctpControl::ServerTlsKey() const {
  return impl_->ServerTlsKey;
}
void WctpControl::ServerTlsKey(const Text& value) {
  impl_->ServerTlsKey = value;
  impl_->notify(settings::ServerTlsKey.name);
}

std::int16_t WctpControl::WCTPPolling(WCTPPollingOperation Operation) {
  return impl_->WCTPPolling(Operation);
}
std::int16_t WctpControl::WCTPServer(WCTPServerOperation Operation, std::int32_t ServerPort) {
  return unlessAbandoned([&] { return impl_->WCTPServer(Operation, ServerPort); });
}
std::int16_t WctpControl::SendTransientQuery(const Text& DeviceID, const Text& TrackingNumber) {
  return unlessAbandoned([&] { return impl_->SendTransientQuery(DeviceID, TrackingNumber); });
}
std::int16_t WctpControl::SendBinaryMsg(Text& MsgID, const Text& DeviceID, std::int32_t SubmitFlags,
                                        WctpBool UseBase64, WctpBool UseFLEXSuite,
                                        const ByteArray& bData) {
  return unlessAbandoned([&] {
    return impl_->SendBinaryMsg(MsgID, DeviceID, SubmitFlags, UseBase64, UseFLEXSuite, bData);
  });
}
std::int16_t WctpControl::SendTransientBinaryMsg(const Text& DeviceID, std::int32_t SubmitFlags,
                                                 WctpBool UseBase64, WctpBool UseFLEXSuite,
                                                 const ByteArray& bData) {
  return unlessAbandoned([&] {
    return impl_->SendTransientBinaryMsg(DeviceID, SubmitFlags, UseBase64, UseFLEXSuite, bData);
  });
}
std::int16_t WctpControl::SendMsg(Text& MsgID, const Text& DeviceID, std::int32_t SubmitFlags,
                                  const Text& Msg) {
  // One empty element 0 selects the plain text form.
  return SendMCRMsg(MsgID, DeviceID, SubmitFlags, Msg, TextArray(0, {Text()}));
}
std::int16_t WctpControl::SendMCRMsg(Text& MsgID, const Text& DeviceID, std::int32_t SubmitFlags,
                                     const Text& Msg, const TextArray& MCR) {
  return unlessAbandoned([&] { return impl_->SendMCRMsg(MsgID, DeviceID, SubmitFlags, Msg, MCR); });
}
std::int16_t WctpControl::SendTransientMsg(const Text& DeviceID, std::int32_t SubmitFlags,
                                           const Text& Msg) {
  return SendTransientMCRMsg(DeviceID, SubmitFlags, Msg, TextArray(0, {Text()}));
}
std::int16_t WctpControl::SendTransientMCRMsg(const Text& DeviceID, std::int32_t SubmitFlags,
                                              const Text& Msg, const TextArray& MCR) {
  return unlessAbandoned(
      [&] { return impl_->SendTransientMCRMsg(DeviceID, SubmitFlags, Msg, MCR); });
}
std::int16_t WctpControl::SubmitXML(const Text& XML) {
  return unlessAbandoned([&] { return impl_->SubmitXML(XML); });
}

std::int16_t WctpControl::SendBinaryMsg(Text& MsgID, const Text& DeviceID, std::int32_t SubmitFlags,
                                        WctpBool UseBase64, WctpBool UseFLEXSuite,
                                        const ByteArray& bData, const WctpMessageOptions& options) {
  return impl_->SendBinaryMsg(MsgID, DeviceID, SubmitFlags, UseBase64, UseFLEXSuite, bData,
                              options);
}
std::int16_t WctpControl::SendTransientBinaryMsg(const Text& DeviceID, std::int32_t SubmitFlags,
                                                 WctpBool UseBase64, WctpBool UseFLEXSuite,
                                                 const ByteArray& bData,
                                                 const WctpMessageOptions& options) {
  return impl_->SendTransientBinaryMsg(DeviceID, SubmitFlags, UseBase64, UseFLEXSuite, bData,
                                       options);
}
std::int16_t WctpControl::SendMsg(Text& MsgID, const Text& DeviceID, std::int32_t SubmitFlags,
                                  const Text& Msg, const WctpMessageOptions& options) {
  return SendMCRMsg(MsgID, DeviceID, SubmitFlags, Msg, TextArray(0, {Text()}), options);
}
std::int16_t WctpControl::SendMCRMsg(Text& MsgID, const Text& DeviceID, std::int32_t SubmitFlags,
                                     const Text& Msg, const TextArray& MCR,
                                     const WctpMessageOptions& options) {
  return impl_->SendMCRMsg(MsgID, DeviceID, SubmitFlags, Msg, MCR, options);
}
std::int16_t WctpControl::SendTransientMsg(const Text& DeviceID, std::int32_t SubmitFlags,
                                           const Text& Msg, const WctpMessageOptions& options) {
  return SendTransientMCRMsg(DeviceID, SubmitFlags, Msg, TextArray(0, {Text()}), options);
}
std::int16_t WctpControl::SendTransientMCRMsg(const Text& DeviceID, std::int32_t SubmitFlags,
                                              const Text& Msg, const TextArray& MCR,
                                              const WctpMessageOptions& options) {
  return impl_->SendTransientMCRMsg(DeviceID, SubmitFlags, Msg, MCR, options);
}
std::int16_t WctpControl::LookupSubscriber(Text& MsgID, const Text& DeviceID,
                                           const WctpMessageOptions& options) {
  return impl_->LookupSubscriber(MsgID, DeviceID, options);
}

void WctpControl::Initialise() {
  impl_->Initialise();
}
void WctpControl::Load(PropertyBag& bag) {
  impl_->Load(bag);
}
void WctpControl::Save(PropertyBag& bag) const {
  impl_->Save(bag);
}
void WctpControl::Resize(std::int32_t, std::int32_t) {
  impl_->Resize();
}
std::int32_t WctpControl::Width() const {
  return impl_->width;
}
std::int32_t WctpControl::Height() const {
  return impl_->height;
}

std::int32_t WctpControl::ServerLocalPort() const {
  return impl_->m_WCTPServer.LocalPort(0);
}
bool WctpControl::ServerListening() const {
  return impl_->m_WCTPServer.State(0) == SocketArray::StateListening;
}
bool WctpControl::PollExecuting() const {
  return impl_->m_WCTPPoll.StillExecuting();
}
bool WctpControl::AcknowledgementPending() const {
  return !impl_->PendingSequenceNo.empty() || !impl_->acknowledgementInFlight.empty();
}

}  // namespace wctp
