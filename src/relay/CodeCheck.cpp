/*
 * Checks codes against password hashes on a thread of its own, because each verification is slow
 * by design. check answers at once from a remembered digest, joins an equal check under way, or
 * queues a job; serve verifies it and finish posts the verdict back to executor_. mutex_ guards
 * the queue and closing_. shared_ has no lock, so check and forget must run where executor_'s
 * handlers do, never at the same time as one.
 */
#include "relay/CodeCheck.h"

#include <unistd.h>

#include <asio/post.hpp>
#include <random>

#include "platform/PasswordHash.h"
#include "wctp/SecretText.h"

namespace wctp::relay {

namespace {

/// a and b alike, in a time that does not tell how much of them is.
bool sameDigest(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  // Goes through every byte with no early exit; a difference anywhere leaves a bit set.
  for (std::size_t n = 0; n < a.size(); ++n) difference |= static_cast<unsigned char>(a[n] ^ b[n]);
  return difference == 0;
}

std::string randomKey() {
  std::string key(32, '\0');
  if (::getentropy(key.data(), key.size()) != 0) {
    std::random_device device;
    for (auto& c : key) c = static_cast<char>(device());
  }
  return key;
}

}  // namespace

CodeCheck::CodeCheck(asio::any_io_executor executor, std::size_t mostWaiting)
    : executor_(std::move(executor)),
      mostWaiting_(mostWaiting),
      key_(randomKey()),
      thread_([this] { serve(); }) {}

CodeCheck::~CodeCheck() {
  {
    const std::lock_guard lock(mutex_);
    // Set under the lock, so that serve cannot miss it between testing its condition and going to
    // sleep.
    closing_ = true;
    for (auto& job : waiting_) wipeText(job.code);
    waiting_.clear();
  }
  wake_.notify_one();
  // Waits for a verification in progress; the callbacks of jobs still queued are never called.
  thread_.join();
  wipeText(key_);
}

std::string CodeCheck::digestOf(const std::string& code) const {
  return blake2b(code, 32, key_);
}

void CodeCheck::check(const std::string& id, const std::string& hash, std::string code,
                      std::function<void(CodeVerdict)> done) {
  auto digest = digestOf(code);
  // A changed hash for the same id does not match the remembered one, so the code is verified
  // anew.
  if (const auto known = shared_->known.find(id); known != shared_->known.end() &&
                                                  known->second.hash == hash &&
                                                  sameDigest(known->second.digest, digest)) {
    wipeText(code);
    // Posted rather than called, so that done never runs inside check.
    asio::post(executor_, [done = std::move(done)] { done(CodeVerdict::Right); });
    return;
  }
  // The key joins what the verdict depends on, each part after its length.
  const auto key =
      std::to_string(id.size()) + ':' + id + std::to_string(hash.size()) + ':' + hash + digest;
  // The lengths keep pairs apart: id "ab" with hash "c" starts "2:ab1:c", id "a" with hash "bc"
  // starts "1:a2:bc".
  auto& waiters = shared_->waiting[key];
  waiters.push_back(std::move(done));
  if (waiters.size() > 1) {  // the same check is under way
    wipeText(code);
    return;
  }
  bool queued = false;
  {
    const std::lock_guard lock(mutex_);
    if (waiting_.size() < mostWaiting_) {
      waiting_.push_back({id, key, hash, std::move(code), std::move(digest)});
      queued = true;
    }
  }
  if (!queued) {
    wipeText(code);
    // Taken out again, or the next equal check would wait for a job that was never queued.
    auto busy = std::move(shared_->waiting.extract(key).mapped());
    asio::post(executor_, [busy = std::move(busy)] {
      for (const auto& one : busy) one(CodeVerdict::Busy);
    });
    return;
  }
  wake_.notify_one();
}

void CodeCheck::forget() {
  shared_->known.clear();
}

void CodeCheck::serve() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return closing_ || !waiting_.empty(); });
      if (closing_) return;
      job = std::move(waiting_.front());
      waiting_.pop_front();
    }
    bool right = false;
    try {
      // Runs without the lock, so check can go on queueing meanwhile.
      right = verifyPassword(job.hash, job.code);
    } catch (const std::exception&) {
      right = false;  // libsodium cannot be loaded: no code is right
    }
    finish(std::move(job), right);
  }
}

void CodeCheck::finish(Job job, bool right) {
  wipeText(job.code);
  // The handler may run after the destructor, so it holds shared_ weakly and does not touch this.
  asio::post(executor_, [shared = std::weak_ptr(shared_), job = std::move(job), right]() mutable {
    const auto alive = shared.lock();
    if (!alive) return;  // the check is gone, and with it whoever asked
    // Removed before the callbacks run, so one that calls check again starts from a clean entry.
    auto waiters = alive->waiting.extract(job.key);
    // Wrong codes are not remembered; each sender has one entry, replaced by the latest right
    // code.
    if (right) alive->known[job.sender] = Known{job.hash, job.digest};
    if (waiters.empty()) return;
    for (const auto& one : waiters.mapped()) one(right ? CodeVerdict::Right : CodeVerdict::Wrong);
  });
}

}  // namespace wctp::relay
