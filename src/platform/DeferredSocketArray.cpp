#include "platform/DeferredSocketArray.h"

namespace wctp {

void DeferredSocketArray::LocalPort(std::int16_t index, std::int32_t port) {
  // Only remembered: the port of the listener means nothing until it listens.
  if (index == 0 && !array_) {
    listenerPort_ = port;
    return;
  }
  array().LocalPort(index, port);
}

SocketArray& DeferredSocketArray::array() const {
  if (array_) return *array_;
  auto made = make_();
  // The events go to the handlers this array has when they arrive, each through a copy, as a
  // handler may destroy this array.
  made->onEvents({
      [this](std::int16_t index, std::int32_t requestId) {
        if (const auto handler = handlers().ConnectionRequest) handler(index, requestId);
      },
      [this](std::int16_t index, std::int32_t bytesTotal) {
        if (const auto handler = handlers().DataArrival) handler(index, bytesTotal);
      },
      [this](std::int16_t index) {
        if (const auto handler = handlers().SendComplete) handler(index);
      },
      [this](std::int16_t index) {
        if (const auto handler = handlers().Close) handler(index);
      },
      [this](std::int16_t index, std::int16_t number, const Text& description,
             bool& cancelDisplay) {
        if (const auto handler = handlers().Error)
          handler(index, number, description, cancelDisplay);
      },
      [this](std::int32_t requestId) {
        if (const auto handler = handlers().RequestSettled) handler(requestId);
      },
  });
  if (listenerPort_) made->LocalPort(0, *listenerPort_);
  array_ = std::move(made);
  return *array_;
}

}  // namespace wctp
