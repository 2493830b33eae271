// A socket array made at its first use, so a run that never serves (a command that only sends)
// never builds the server's sockets and buffers.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "wctp/platform/SocketArray.h"

namespace wctp {

// Forwards the socket calls to an inner array that the first of them builds, queries included. The
// exception is setting the port of index 0 before then, which is stored and handed over when the
// array is made.
class DeferredSocketArray : public SocketArray {
 public:
  using Maker = std::function<std::unique_ptr<SocketArray>()>;
  explicit DeferredSocketArray(Maker make) : make_(std::move(make)) {}

  void Create(std::int16_t index) override { array().Create(index); }
  void Destroy(std::int16_t index) override { array().Destroy(index); }
  // Being const does not keep this from building the array; code that must not trigger that asks
  // made() first.
  std::int16_t UBound() const override { return array().UBound(); }
  std::int32_t LocalPort(std::int16_t index) const override { return array().LocalPort(index); }
  // Before the array exists, setting index 0 twice keeps the later port, while any other index
  // builds the array at once.
  void LocalPort(std::int16_t index, std::int32_t port) override;
  void Listen(std::int16_t index) override { array().Listen(index); }
  void Close(std::int16_t index) override { array().Close(index); }
  std::int16_t State(std::int16_t index) const override { return array().State(index); }
  Text RemoteHostIP(std::int16_t index) const override { return array().RemoteHostIP(index); }
  void Accept(std::int16_t index, std::int32_t requestId) override {
    array().Accept(index, requestId);
  }
  Text GetData(std::int16_t index) override { return array().GetData(index); }
  void GatherData(std::int16_t index, Text storage, std::size_t until) override {
    array().GatherData(index, std::move(storage), until);
  }
  void SendData(std::int16_t index, const Text& data) override { array().SendData(index, data); }
  void SendLast(std::int16_t index, const Text& data) override { array().SendLast(index, data); }
  Text LocalAddress(std::int16_t index) const override { return array().LocalAddress(index); }
  void LocalAddress(std::int16_t index, const Text& address) override {
    array().LocalAddress(index, address);
  }
  void UseTls(std::int16_t index, const Text& certificateFile, const Text& keyFile) override {
    array().UseTls(index, certificateFile, keyFile);
  }
  void Hold(std::int32_t requestId) override { array().Hold(requestId); }
  void Refuse(std::int32_t requestId) override { array().Refuse(requestId); }
  Text PeekData(std::int32_t requestId, std::size_t limit) const override {
    return array().PeekData(requestId, limit);
  }
  Readiness RequestReadiness(std::int32_t requestId) const override {
    return array().RequestReadiness(requestId);
  }

  /// Whether the array has been made.
  bool made() const { return array_ != nullptr; }

 private:
  // Returns the inner array, making it if needed: the maker runs, the events are connected, the
  // stored port is applied, and array_ is set last. An exception on the way therefore leaves
  // array_ null, and the next call starts again.
  SocketArray& array() const;

  Maker make_;
  // Mutable because const queries such as State may be the first use. Once set it is not replaced,
  // so references from array() hold for this object's lifetime.
  mutable std::unique_ptr<SocketArray> array_;
  /// The listener's port as set before the array was made (loading the settings sets it).
  std::optional<std::int32_t> listenerPort_;
};

}  // namespace wctp
