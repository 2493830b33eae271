#include "wctp/Outbox.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "outbox/PostgresStore.h"
#include "outbox/SqliteStore.h"

namespace wctp {

namespace {

/// A deliveryBefore of YYYY-MM-DDTHH:MM:SS (UTC) as a time; nothing for any other text.
std::optional<OutboxTime> deliveryDeadline(const std::string& text) {
  std::tm fields{};
  char end = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &fields.tm_year, &fields.tm_mon,
                  &fields.tm_mday, &fields.tm_hour, &fields.tm_min, &fields.tm_sec, &end) != 6)
    return std::nullopt;
  fields.tm_year -= 1900;
  fields.tm_mon -= 1;
  const std::time_t seconds = ::timegm(&fields);
  if (seconds == static_cast<std::time_t>(-1)) return std::nullopt;
  return OutboxClock::from_time_t(seconds);
}

std::shared_ptr<OutboxStore> storeFor(const asio::any_io_executor& executor,
                                      const OutboxOptions& options) {
  if (isPostgresOutbox(options.path))
    return std::make_shared<outbox::PostgresStore>(executor, options);
  return std::make_shared<outbox::SqliteStore>(options.path, options.busyTimeout,
                                               options.commitDelay);
}

}  // namespace

Outbox::Outbox(asio::any_io_executor executor, OutboxOptions options)
    : Outbox(executor, storeFor(executor, options), options) {}

Outbox::Outbox(asio::any_io_executor executor, std::shared_ptr<OutboxStore> store,
               OutboxOptions options)
    : executor_(std::move(executor)),
      options_(std::move(options)),
      store_(std::move(store)),
      alive_(std::make_shared<bool>(true)) {
  // Pages due from elsewhere wake the worker as the outbox's own enqueues do.
  wakesOnDue_ = store_->wakeOnDue(waker());
}

std::function<void()> Outbox::waker() {
  // Called on any thread; the worker hears of it on the executor, while the outbox lives.
  return [executor = executor_, alive = std::weak_ptr<bool>(alive_), this] {
    asio::post(executor, [alive, this] {
      if (alive.lock() && wake_) wake_();
    });
  };
}

Outbox::~Outbox() = default;

OutboxTime Outbox::now() const {
  return options_.clock ? options_.clock() : OutboxClock::now();
}

void Outbox::startEnqueue(OutboxPage page, detail::Completion<OutboxReceipt> done) {
  const auto at = now();
  auto expires = at + page.timeToLive.value_or(options_.timeToLive);
  if (const auto deadline = deliveryDeadline(page.page.controls.deliveryBefore))
    expires = std::min(expires, *deadline);
  auto wake = waker();  // the worker hears of each page stored
  store_->enqueue(
      std::move(page), at, expires,
      detail::Completion<OutboxReceipt>([done = std::move(done), wake = std::move(wake)](
                                            std::error_code error, OutboxReceipt receipt) mutable {
        if (!error) wake();
        done(error, std::move(receipt));
      }));
}

}  // namespace wctp
