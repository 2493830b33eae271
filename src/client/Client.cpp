#include "wctp/Client.h"

#include "client/ClientCore.h"

namespace wctp {

namespace detail {

std::shared_ptr<ClientCore> makeCore(const asio::any_io_executor& executor, ClientOptions options) {
  return std::make_shared<ClientCore>(executor, std::move(options));
}

OperationId startSend(ClientCore& core, Page page, Completion<SendResult> done) {
  return core.send(std::move(page), std::move(done));
}

OperationId startQuery(ClientCore& core, std::string device, std::string trackingNumber,
                       Completion<QueryResult> done) {
  return core.query(std::move(device), std::move(trackingNumber), std::move(done));
}

OperationId startLookup(ClientCore& core, std::string device, Completion<LookupResult> done) {
  return core.lookup(std::move(device), std::move(done));
}

void cancel(ClientCore& core, OperationId id) {
  core.cancel(id);
}

}  // namespace detail

Client::Client(asio::any_io_executor executor, ClientOptions options)
    : executor_(std::move(executor)), core_(detail::makeCore(executor_, std::move(options))) {}

Client::~Client() {
  if (core_) core_->shutdown();
}

Client& Client::operator=(Client&& other) noexcept {
  if (this != &other) {
    if (core_) core_->shutdown();
    executor_ = std::move(other.executor_);
    core_ = std::move(other.core_);
  }
  return *this;
}

void Client::cancelAll() {
  core_->cancelAll();
}

}  // namespace wctp
