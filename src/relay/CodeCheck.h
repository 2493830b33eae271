// The check of senders' security codes against their stored hashes. A hash takes a fraction of
// a second and 64 MiB to check, so the checks run one at a time on a thread of their own, and a
// code once found right is known again at once by a keyed digest held in memory (never the code).
#pragma once

#include <asio/any_io_executor.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wctp::relay {

enum class CodeVerdict {
  Right,
  Wrong,
  Busy,  ///< too many checks waiting: try later
};

class CodeCheck {
 public:
  /// The verdicts reach their handlers through executor.
  explicit CodeCheck(asio::any_io_executor executor, std::size_t mostWaiting = 256);
  /// Waits for the check under way; those waiting get no verdict.
  ~CodeCheck();
  CodeCheck(const CodeCheck&) = delete;
  CodeCheck& operator=(const CodeCheck&) = delete;

  /// Whether code is the one hash was made of, for the sender called id. Call from the
  /// executor's thread; done runs there later, never inside this call.
  void check(const std::string& id, const std::string& hash, std::string code,
             std::function<void(CodeVerdict)> done);
  /// Forgets the codes found right (the senders' hashes changed).
  void forget();

 private:
  struct Job {
    std::string sender, key, hash, code, digest;
  };
  struct Known {
    std::string hash, digest;
  };
  /// The checks waiting for the verdict on one sender's hash and code: the same code posted many
  /// times at once is checked once.
  using Waiters = std::map<std::string, std::vector<std::function<void(CodeVerdict)>>>;
  struct Shared {
    std::map<std::string, Known> known;  ///< by sender
    Waiters waiting;                     ///< by sender, hash and digest of the code
  };

  void serve();
  std::string digestOf(const std::string& code) const;
  void finish(Job job, bool right);

  asio::any_io_executor executor_;
  std::size_t mostWaiting_;
  std::string key_;  ///< of the digests, drawn afresh for each process
  /// Touched on the executor's thread only, and shared with the verdicts on their way.
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> waiting_;
  bool closing_ = false;
  std::thread thread_;
};

}  // namespace wctp::relay
