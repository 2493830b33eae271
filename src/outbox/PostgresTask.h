// The work of a PostgreSQL store's operation as a coroutine: each co_await of a transaction's run
// sends statements and resumes with their outcomes. The store runs the operations that wait
// together in one transaction, and sends the statements they wait on together, one round trip
// for all of them.
#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "outbox/PostgresConnection.h"
#include "outbox/StoreFailure.h"

namespace wctp::outbox::pg {

template <class T>
struct TaskValue {
  std::optional<T> value;
  void return_value(T given) { value = std::move(given); }
  T take() { return std::move(*value); }
};
template <>
struct TaskValue<void> {
  void return_void() {}
  void take() {}
};

/// A coroutine that starts when it is awaited (or started) and resumes its awaiter when done.
template <class T = void>
class [[nodiscard]] Task {
 public:
  struct promise_type : TaskValue<T> {
    std::coroutine_handle<> continuation;
    std::exception_ptr failure;

    Task get_return_object() {
      return Task(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    auto final_suspend() noexcept {
      struct Resume {
        bool await_ready() noexcept { return false; }
        std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> done) noexcept {
          const auto next = done.promise().continuation;
          return next ? next : std::noop_coroutine();
        }
        void await_resume() noexcept {}
      };
      return Resume{};
    }
    void unhandled_exception() { failure = std::current_exception(); }
  };

  Task() = default;
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  ~Task() {
    if (handle_) handle_.destroy();
  }

  /// Runs it to its first wait (a top-level task).
  void start() { handle_.resume(); }
  bool done() const { return !handle_ || handle_.done(); }
  /// Rethrows what it failed with, if it has finished so.
  void rethrow() const {
    if (handle_ && handle_.promise().failure) std::rethrow_exception(handle_.promise().failure);
  }

  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiter) noexcept {
    handle_.promise().continuation = awaiter;
    return handle_;
  }
  T await_resume() {
    rethrow();
    return handle_.promise().take();
  }

 private:
  explicit Task(std::coroutine_handle<promise_type> handle) : handle_(handle) {}
  std::coroutine_handle<promise_type> handle_;
};

/// The transaction the operations of a batch share.
class Transaction {
 public:
  /// Statements a coroutine waits on, and where their outcomes go.
  struct Waiting {
    std::vector<Statement> statements;
    std::coroutine_handle<> resume;
    std::vector<Outcome>* outcomes;
    int job;  ///< the batch's operation that waits
  };

  /// co_await run(statements): their outcomes, in order, each one ok.
  auto run(std::vector<Statement> statements) {
    struct Awaiter {
      Transaction& tx;
      std::vector<Statement> statements;
      std::vector<Outcome> outcomes;
      bool await_ready() const noexcept { return false; }
      void await_suspend(std::coroutine_handle<> resume) {
        tx.waiting_.push_back({std::move(statements), resume, &outcomes, tx.current_});
      }
      std::vector<Outcome> await_resume() {
        for (const auto& outcome : outcomes)
          if (!outcome.ok()) throw StoreFailure(OutboxError::Io, outcome.message());
        return std::move(outcomes);
      }
    };
    return Awaiter{*this, std::move(statements), {}};
  }
  /// co_await run(sql, params): its outcome.
  auto one(const char* sql, Params params = {}) {
    struct Awaiter {
      decltype(std::declval<Transaction&>().run({})) inner;
      bool await_ready() const noexcept { return false; }
      void await_suspend(std::coroutine_handle<> resume) { inner.await_suspend(resume); }
      Outcome await_resume() { return std::move(inner.await_resume().front()); }
    };
    std::vector<Statement> statements;
    statements.push_back({sql, std::move(params)});
    return Awaiter{run(std::move(statements))};
  }

  /// The operation whose work runs now (what it waits on is marked with it).
  void current(int job) { current_ = job; }
  /// What the coroutines wait on now, taken away.
  std::vector<Waiting> takeWaiting() { return std::exchange(waiting_, {}); }
  /// Asks for a notification of the store's channel at the commit (pages may be due).
  void notifyAtCommit() { notifies_ = true; }
  bool notifies() const { return notifies_; }

 private:
  std::vector<Waiting> waiting_;
  int current_ = -1;
  bool notifies_ = false;
};

}  // namespace wctp::outbox::pg
