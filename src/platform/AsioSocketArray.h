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
  void SendData(std::int16_t index, const Text& data) override;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace wctp
