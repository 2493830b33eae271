// The TCP socket array on Asio: element 0 listens, the others carry accepted connections.
#pragma once

#include <memory>

#include "wctp/platform/SocketArray.h"

namespace asio {
class io_context;
}

namespace wctp {

class AsioSocketArray : public SocketArray {
 public:
  explicit AsioSocketArray(asio::io_context& io);
  ~AsioSocketArray() override;

  void Create(std::int16_t index) override;
  void Destroy(std::int16_t index) override;
  std::int16_t UBound() const override;
  std::int32_t LocalPort(std::int16_t index) const override;
  void LocalPort(std::int16_t index, std::int32_t port) override;
  void Listen(std::int16_t index) override;
  void Close(std::int16_t index) override;
  std::int16_t State(std::int16_t index) const override;
  Text RemoteHostIP(std::int16_t index) const override;
  void Accept(std::int16_t index, std::int32_t requestId) override;
  Text GetData(std::int16_t index) override;
  void GatherData(std::int16_t index, Text storage, std::size_t until) override;
  void SendData(std::int16_t index, const Text& data) override;
  void SendLast(std::int16_t index, const Text& data) override;
  Text LocalAddress(std::int16_t index) const override;
  void LocalAddress(std::int16_t index, const Text& address) override;
  void UseTls(std::int16_t index, const Text& certificateFile, const Text& keyFile) override;
  void Hold(std::int32_t requestId) override;
  void Refuse(std::int32_t requestId) override;
  Text PeekData(std::int32_t requestId, std::size_t limit) const override;
  Readiness RequestReadiness(std::int32_t requestId) const override;

 private:
  /// State of an element that holds a connection.
  static constexpr std::int16_t StateConnected = 7;
  /// State of a connection whose peer has closed its side; SendData still works.
  static constexpr std::int16_t StatePeerClosed = 8;

  AsioSocketArray(const AsioSocketArray&) = delete;
  AsioSocketArray& operator=(const AsioSocketArray&) = delete;

  /// Everything the array owns; pending operations hold it weakly, so none outlives the array.
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace wctp
