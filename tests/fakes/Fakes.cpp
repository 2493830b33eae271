/*
 * Implements fakes that do no network, file or timer work: calls from the control are recorded in
 * plain members, and a test makes events happen by calling the lowercase methods. Those raise the
 * event before they return, so the control's reaction is complete when the test goes on. Failures
 * are set up beforehand in members such as executeFails or busyPorts and then thrown as Error.
 * FakePlatform builds one set of fakes, hands ownership to the control and keeps pointers through
 * which the test drives them.
 */
#include "fakes/Fakes.h"

#include <algorithm>
#include <cstdlib>

namespace wctp::fakes {

// --- FakeHttpTransfer ---

void FakeHttpTransfer::Execute(const Text& url, const Text& verb, const Text& body) {
  // Thrown before anything is recorded, so a failed call leaves no entry in requests and the
  // previous answer in place.
  if (executeFails) throw *executeFails;
  // Keeps the settings as they are at this moment; a later change of timeout or proxy does not
  // alter an earlier entry.
  requests.push_back({url, verb, body, timeout_, protocol_, port_, proxy_, tls_});
  busy_ = true;
  headers_.clear();
  body_.clear();
  readPos_ = 0;
  status_ = 0;
}

Text FakeHttpTransfer::GetHeader() {
  return headers_;
}

Text FakeHttpTransfer::GetChunk(std::int16_t size, std::int32_t) {
  chunkSizes.push_back(size);
  if (getChunkFails) throw *getChunkFails;
  // The smaller of the two limits wins, and a negative size becomes 0, since the cast below would
  // turn it into a huge length.
  const auto longest = std::max<std::int16_t>(std::min(size, pieceLength), 0);
  // readPos_ never passes the end of the body, so the subtraction cannot wrap. With 5 characters
  // and a pieceLength of 2 the pieces are 2, 2 and 1 long, then empty.
  const auto n = std::min<std::size_t>(static_cast<std::size_t>(longest), body_.size() - readPos_);
  Text piece = body_.substr(readPos_, n);
  readPos_ += n;
  return piece;
}

void FakeHttpTransfer::Cancel() {
  // Raises no event and keeps the body; only the busy flag is cleared.
  ++cancels;
  busy_ = false;
}

void FakeHttpTransfer::answer(const Text& body, const Text& headers) {
  headers_ = headers;
  // The status is the number after the protocol in the status line ("HTTP/1.1 404 Not Found").
  status_ = 0;
  const auto blank = headers.find(' ');
  // Headers that do not start with a status line leave the status at 0. The number ends at the
  // next blank, where atoi stops.
  if (headers.rfind("HTTP/", 0) == 0 && blank != Text::npos)
    status_ = std::atoi(headers.c_str() + blank + 1);
  body_ = body;
  readPos_ = 0;
  // Comes last because the handler may read the body or start a new request during this call.
  // busy_ is left alone: only Cancel and fail clear it.
  raiseStateChanged(StateResponseCompleted);
}

void FakeHttpTransfer::fail(std::int32_t code, const Text& info) {
  responseCode = code;
  responseInfo = info;
  // Cleared before the event, so a handler that asks already finds the request ended.
  busy_ = false;
  raiseStateChanged(StateError);
}

// --- FakeSocketArray ---

void FakeSocketArray::Create(std::int16_t index) {
  if (exists(index)) throw Error(360, "Object already loaded");
  // Indexing the map is enough to add an element with default values.
  elements_[index];
}

void FakeSocketArray::Destroy(std::int16_t index) {
  existing(index);
  elements_.erase(index);
  destroyed.push_back(index);
}

std::int16_t FakeSocketArray::UBound() const {
  // The map is ordered, so its last key is the highest index. It needs at least one element, and
  // the constructor makes element 0.
  return elements_.rbegin()->first;
}

std::int32_t FakeSocketArray::LocalPort(std::int16_t index) const {
  return existing(index).localPort;
}

void FakeSocketArray::LocalPort(std::int16_t index, std::int32_t port) {
  existing(index).localPort = port;
}

void FakeSocketArray::Listen(std::int16_t index) {
  auto& e = existing(index);
  // Looks at the port stored in the element, so LocalPort must be set first. On failure the state
  // is unchanged.
  if (busyPorts.count(e.localPort)) throw Error(10048, "Address in use");
  e.state = StateListening;
}

void FakeSocketArray::Close(std::int16_t index) {
  // The element itself stays, with its port and what it sent, so a test can still inspect them.
  auto& e = existing(index);
  ++e.closes;
  e.state = StateClosed;
  // Like the real array: what the connection held (a gathered body too) goes with it.
  e.pending.clear();
  e.gatherUntil = 0;
}

std::int16_t FakeSocketArray::State(std::int16_t index) const {
  return existing(index).state;
}

Text FakeSocketArray::RemoteHostIP(std::int16_t index) const {
  existing(index);
  return remoteAddress;
}

void FakeSocketArray::Accept(std::int16_t index, std::int32_t requestId) {
  auto& e = existing(index);
  // Thrown before any change, so the request remains in held if it was there.
  if (failAccept.count(index)) throw Error(40020, "Invalid operation at current state");
  e.acceptedRequest = requestId;
  e.sendingEnded = false;
  e.pending.clear();  // whatever the element held before belongs to another connection
  e.gatherUntil = 0;
  e.state = 7;
  held.erase(requestId);
}

Text FakeSocketArray::GetData(std::int16_t index) {
  auto& e = existing(index);
  Text data;
  // The swap hands out everything waiting and leaves pending empty, so a second call returns an
  // empty text.
  data.swap(e.pending);
  e.gatherUntil = 0;
  return data;
}

void FakeSocketArray::GatherData(std::int16_t index, Text storage, std::size_t until) {
  auto& e = existing(index);
  // The storage holds earlier data and goes in front: "ab" with "cd" pending gives "abcd". The
  // limit is only recorded; dataArrival raises its event however little has come.
  e.pending = std::move(storage.append(e.pending));
  e.gatherUntil = until;
}

void FakeSocketArray::SendData(std::int16_t index, const Text& data) {
  existing(index).sent.push_back(data);
}

void FakeSocketArray::SendLast(std::int16_t index, const Text& data) {
  SendData(index, data);
  existing(index).sendingEnded = true;
}

Text FakeSocketArray::LocalAddress(std::int16_t index) const {
  existing(index);
  const auto it = localAddresses.find(index);
  // An element that was given no address reports an empty text.
  return it == localAddresses.end() ? Text() : it->second;
}

void FakeSocketArray::LocalAddress(std::int16_t index, const Text& address) {
  existing(index);
  localAddresses[index] = address;
}

void FakeSocketArray::UseTls(std::int16_t index, const Text& certificateFile, const Text& keyFile) {
  existing(index);
  // Either file being unreadable is enough to fail, and the element's earlier pair is then kept.
  if (unreadableFiles.count(certificateFile) || unreadableFiles.count(keyFile))
    throw Error(2, "No such file or directory");
  tlsFiles[index] = {certificateFile, keyFile};
}

void FakeSocketArray::Hold(std::int32_t requestId) {
  held.insert(requestId);
}

void FakeSocketArray::Refuse(std::int32_t requestId) {
  held.erase(requestId);
  refused.push_back(requestId);
}

SocketArray::Readiness FakeSocketArray::RequestReadiness(std::int32_t requestId) const {
  const auto it = readiness.find(requestId);
  return it == readiness.end() ? Readiness::Ready : it->second;
}

Text FakeSocketArray::PeekData(std::int32_t requestId, std::size_t limit) const {
  // Only looks: the data stays in waitingData, so repeated calls see the same text, cut to the
  // limit.
  const auto it = waitingData.find(requestId);
  return it == waitingData.end() ? Text() : it->second.substr(0, limit);
}

FakeSocketArray::Element& FakeSocketArray::element(std::int16_t index) {
  return existing(index);
}

void FakeSocketArray::dataArrival(std::int16_t index, const Text& data) {
  // Like the real array, the notice counts everything waiting, gathered storage included.
  std::size_t waiting = data.size();
  // With 3 bytes pending, an arrival of 5 is announced as 8. For an index without an element the
  // event is still raised, but the data is not stored.
  if (exists(index)) waiting = (existing(index).pending += data).size();
  raise(&Handlers::DataArrival, index, static_cast<std::int32_t>(waiting));
}

bool FakeSocketArray::error(std::int16_t index, std::int16_t number, const Text& description) {
  bool cancelDisplay = false;
  // The flag goes to the handler by reference, and its answer is what the test gets back.
  raise(&Handlers::Error, index, number, description, cancelDisplay);
  return cancelDisplay;
}

FakeSocketArray::Element& FakeSocketArray::existing(std::int16_t index) {
  const auto it = elements_.find(index);
  if (it == elements_.end()) throw Error(340, "Control array element does not exist");
  return it->second;
}

const FakeSocketArray::Element& FakeSocketArray::existing(std::int16_t index) const {
  const auto it = elements_.find(index);
  if (it == elements_.end()) throw Error(340, "Control array element does not exist");
  return it->second;
}

// --- FakeSecretProtector ---

Text FakeSecretProtector::Protect(const Text& plain) const {
  // "abc" is stored as "fake-protected:cba", which a test can tell from the plain text at sight.
  return Prefix + Text(plain.rbegin(), plain.rend());
}

SecretText FakeSecretProtector::Unprotect(const Text& stored) const {
  const Text prefix = Prefix;
  // A text without the prefix is taken as never protected and returned as it is.
  if (stored.rfind(prefix, 0) != 0) return SecretText(stored);
  const Text reversed = stored.substr(prefix.size());
  return SecretText(Text(reversed.rbegin(), reversed.rend()));
}

// --- MemoryPropertyBag ---

PropertyValue MemoryPropertyBag::ReadProperty(const Text& name, const PropertyValue& defaultValue) {
  // Noted even when the key is missing, so the order shows what was asked for and not only what
  // was found.
  readOrder.push_back(name);
  const auto it = values.find(name);
  return it == values.end() ? defaultValue : it->second;
}

void MemoryPropertyBag::WriteProperty(const Text& name, const PropertyValue& value,
                                      const PropertyValue&) {
  // The default is ignored: a value equal to it is written and recorded too.
  writeOrder.push_back(name);
  values[name] = value;
}

// --- FakePlatform ---

FakePlatform::FakePlatform()
    : clock(std::make_shared<FixedClock>()),
      zone(std::make_shared<FixedZone>()),
      secrets(std::make_shared<FakeSecretProtector>()) {
  auto submitPart = std::make_unique<FakeHttpTransfer>();
  auto pollPart = std::make_unique<FakeHttpTransfer>();
  auto serverPart = std::make_unique<FakeSocketArray>();
  auto pollTimerPart = std::make_unique<ManualTimer>();
  auto serverTimerPart = std::make_unique<ManualTimer>();
  // The plain pointers are taken before the owners are moved. Moving a unique_ptr does not move
  // its object, so they stay valid for as long as the new owner keeps the fakes.
  submit = submitPart.get();
  poll = pollPart.get();
  server = serverPart.get();
  pollTimer = pollTimerPart.get();
  serverTimer = serverTimerPart.get();
  parts_ = WctpComponents{std::move(submitPart),
                          std::move(pollPart),
                          std::move(serverPart),
                          std::move(pollTimerPart),
                          std::move(serverTimerPart),
                          clock,
                          zone,
                          secrets};
}

WctpComponents FakePlatform::components() {
  // Leaves parts_ emptied, so a second control cannot be built from the same platform. The clock,
  // zone and secrets are shared and stay usable here.
  return std::move(parts_);
}

}  // namespace wctp::fakes
