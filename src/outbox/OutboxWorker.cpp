/*
 * Takes due pages from the outbox's store under a lease, sends them through one client a URL and
 * writes the outcomes back as settlements. An entry goes from look() to onClaimed(), then through
 * the ready queue, pump() and send(), or to query() when its state is no longer pending; both ways
 * end in settle(), which batches moves for the store. The counters held and inFlight tie the steps
 * together and tell finishIfStopped() when a stop is complete. Store completions are posted to the
 * executor and refer to the state weakly, so a late one does nothing.
 */
#include <algorithm>
#include <asio/steady_timer.hpp>
#include <deque>
#include <random>

#include "outbox/Owners.h"
#include "wctp/Outbox.h"

namespace wctp {

namespace {

using SteadyClock = std::chrono::steady_clock;

/// Requests a second, with a burst of a tenth of a second's worth (at least one).
class RateLimit {
 public:
  // Starts with a full burst. At 50 a second the capacity is 5; at 4 a second the tenth would be
  // 0.4 and is raised to 1, since with less than one whole token no request could ever start.
  explicit RateLimit(double perSecond)
      : perSecond_(perSecond), capacity_(std::max(1.0, perSecond / 10)), tokens_(capacity_) {}

  /// How many requests may start now.
  std::size_t available(SteadyClock::time_point now) {
    // A rate of zero or less switches the limit off.
    if (perSecond_ <= 0) return SIZE_MAX;
    refill(now);
    // The cast drops the fraction: 0.9 tokens allow no request yet, and 2.7 allow two.
    return static_cast<std::size_t>(tokens_);
  }
  void take() {
    // Does not check for a token itself; pump() asks available() first.
    if (perSecond_ > 0) tokens_ -= 1;
  }
  /// How long until the next request may start.
  SteadyClock::duration untilNext() const {
    // With 0.25 tokens left at 5 a second, 0.75 is missing and the wait is 0.15 seconds. It
    // divides by the rate, so ask only after available() gave 0, which it does not do while the
    // limit is off.
    const double missing = std::max(0.0, 1.0 - tokens_);
    return std::chrono::duration_cast<SteadyClock::duration>(
        std::chrono::duration<double>(missing / perSecond_));
  }

 private:
  void refill(SteadyClock::time_point now) {
    const std::chrono::duration<double> passed = now - last_;
    last_ = now;
    // Adds what the passed time has earned, fractions included. The cap keeps a long quiet spell
    // from saving up more than one burst.
    tokens_ = std::min(capacity_, tokens_ + passed.count() * perSecond_);
  }

  double perSecond_;
  double capacity_;
  double tokens_;
  SteadyClock::time_point last_ = SteadyClock::now();
};

/// The name of a failure's kind in an attempt's record.
std::string resultName(std::error_code error) {
  if (!error) return "accepted";
  // The short names below belong to client errors; an error of any other category is recorded with
  // its own message.
  if (error.category() != clientCategory()) return error.message();
  switch (static_cast<ClientError>(error.value())) {
    case ClientError::Resolve:
      return "resolve";
    case ClientError::Connect:
      return "connect";
    case ClientError::Tls:
      return "tls";
    case ClientError::Timeout:
      return "timeout";
    case ClientError::Transport:
      return "transport";
    case ClientError::HttpStatus:
    case ClientError::HttpUnavailable:
      return "http";
    case ClientError::NoOutcome:
      return "no-outcome";
    case ClientError::Refused:
      return "refused";
    case ClientError::QueueFull:
      return "queue-full";
    case ClientError::Cancelled:
      return "cancelled";
    case ClientError::InvalidPage:
      return "invalid-page";
  }
  return "failed";
}

/// The state a notice's status stands for.
std::optional<PageState> noticeState(WCTPSendStatus status) {
  switch (status) {
    case WCTPQueued:
      return PageState::CarrierQueued;
    case WCTPDelivered:
      return PageState::Delivered;
    case WCTPRead:
      return PageState::Read;
    case WCTPSubmitFailed:
      return PageState::Failed;
    default:
      // A status without a matching state gives nothing, and onNotice() then drops the notice.
      return std::nullopt;
  }
}

/// The last status a query's answer tells ("StatusInfo:Delivered\r", "StatusInfoFailure:...").
std::optional<OutboxNotice> queriedNotice(const QueryResult& result, OutboxTime now) {
  std::optional<OutboxNotice> notice;
  std::size_t at = 0;
  while ((at = result.text.find("StatusInfo", at)) != std::string::npos) {
    // Without a closing '\r' find() gives npos, and the line runs to the end of the text.
    const auto end = std::min(result.text.find('\r', at), result.text.size());
    const auto line = result.text.substr(at, end - at);
    // The next search starts behind this line, so the loop moves forward on each pass and ends.
    at = end;
    std::optional<PageState> state;
    if (line.rfind("StatusInfoFailure:", 0) == 0) {
      state = PageState::Failed;
    } else if (line.rfind("StatusInfo:", 0) == 0) {
      // 11 is the length of "StatusInfo:". What follows is compared in lower case, so "Delivered"
      // and "DELIVERED" count alike.
      std::string type = line.substr(11);
      std::transform(type.begin(), type.end(), type.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (type == "queued") state = PageState::CarrierQueued;
      if (type == "delivered") state = PageState::Delivered;
      if (type == "read") state = PageState::Read;
    }
    // A later line replaces an earlier one: "StatusInfo:Queued\rStatusInfo:Delivered\r" gives
    // Delivered. A line of unknown type leaves the notice found before it in place.
    if (state) notice = OutboxNotice{now, *state, result.code, line, "query"};
  }
  return notice;
}

}  // namespace

// The worker's whole state, owned by OutboxWorker through a shared_ptr. Callbacks of the store,
// the clients and the timer keep weak pointers to it, so they can come after the worker is gone.
struct OutboxWorker::State : std::enable_shared_from_this<State> {
  State(Outbox& outbox, OutboxWorkerOptions options);

  void start();
  void look();
  void onClaimed(std::error_code error, std::vector<OutboxEntry> entries, std::size_t asked);
  void pump();
  void send(OutboxEntry entry);
  void onSent(const OutboxEntry& entry, std::size_t url, std::error_code error,
              const SendResult& result);
  void query(OutboxEntry entry);
  void onQueried(const OutboxEntry& entry, std::error_code error, const QueryResult& result);
  void settle(const OutboxEntry& entry, OutboxMove move);
  void flushSettlements();
  void onNotice(const event::MsgStatusChange& notice);
  void lookLater(SteadyClock::duration after);
  void finishIfStopped();
  void report(std::int64_t id, const std::string& messageId, PageState state,
              std::optional<OutboxAttempt> attempt = {});
  void report(const OutboxProgress& move) {
    if (progress) progress(move);
  }
  std::chrono::milliseconds pauseBefore(int round);

  /// A completion of the store that runs fn on the executor while this state lives.
  template <class Result, class Fn>
  detail::Completion<Result> back(Fn fn) {
    // Tracked work keeps the executor's context from running out of work, and so from returning,
    // while the store still owes an answer.
    auto work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
    return detail::Completion<Result>([weak = weak_from_this(), work, fn = std::move(fn)](
                                          std::error_code error, Result result) mutable {
      // The store may complete on another thread. Posting brings the result to the executor, so
      // that fn does not run inside the store's own call.
      asio::post(work, [weak, fn = std::move(fn), error, result = std::move(result)]() mutable {
        if (const auto self = weak.lock()) fn(*self, error, std::move(result));
      });
    });
  }

  // Kept by reference and used even in the worker's destructor, so the outbox must outlive the
  // worker.
  Outbox& outbox;
  OutboxStore& store;
  OutboxWorkerOptions options;
  asio::any_io_executor executor;
  std::vector<std::string> urls;
  std::vector<std::unique_ptr<Client>> clients;  ///< one a URL: each attempt names its own
  asio::steady_timer timer;
  RateLimit rate;
  std::mt19937 random{std::random_device{}()};
  std::size_t held = 0;           ///< pages claimed and not yet settled
  std::size_t inFlight = 0;       ///< requests running
  std::deque<OutboxEntry> ready;  ///< claimed, waiting for room in flight
  /// Moves waiting for the store, each with what the worker reports once it is committed.
  std::vector<std::pair<OutboxProgress, OutboxSettlement>> settling;
  bool committing = false;  ///< a batch of moves is with the store
  // claiming and releasing mark a call to the store under way; foundNone tells that the last
  // successful claim came back empty, which idle() relies on.
  bool running = false, claiming = false, stopping = false, releasing = false, foundNone = false;
  std::function<void()> stopped;
  std::function<void(const OutboxProgress&)> progress;
  EventHandler events;
};

OutboxWorker::State::State(Outbox& outbox, OutboxWorkerOptions givenOptions)
    : outbox(outbox),
      store(outbox.store()),
      options(std::move(givenOptions)),
      executor(outbox.get_executor()),
      timer(executor),
      rate(options.pagesPerSecond) {
  if (options.owner.empty()) options.owner = outboxOwnerName();
  // The default lease is 30 seconds longer than one request may take: a timeout of 20 seconds
  // gives 50. A lease shorter than the request could run out while the page is still being sent.
  if (options.leaseFor.count() <= 0)
    options.leaseFor = std::chrono::duration_cast<std::chrono::milliseconds>(
        options.client.requestTimeout + std::chrono::seconds(30));
  // With 0 here look() would return before claiming anything and pump() would send nothing.
  options.client.maxInFlight = std::max<std::size_t>(options.client.maxInFlight, 1);
  urls.push_back(options.client.url);
  urls.insert(urls.end(), options.client.failoverUrls.begin(), options.client.failoverUrls.end());
  // The clients are built in the order of urls, so one index picks both the client and the URL
  // named in the attempt. Index 0 is the main URL.
  for (const auto& url : urls) {
    auto one = options.client;
    one.url = url;
    one.failoverUrls.clear();
    one.retry.maxAttempts = 1;  // the worker retries, with each attempt on record
    clients.push_back(std::make_unique<Client>(executor, std::move(one)));
  }
}

void OutboxWorker::State::start() {
  if (running) return;
  running = true;
  stopping = false;
  // The outbox keeps this handler, so it holds the state weakly; the destructor replaces it with
  // an empty one.
  outbox.onEnqueued([weak = weak_from_this()] {
    if (const auto self = weak.lock(); self && !self->claiming) self->look();
  });
  // The pages of a dead process of this host are due at once, not when its lease runs out.
  store.owners(back<std::vector<std::string>>([](State& self, std::error_code error,
                                                 std::vector<std::string> owners) {
    // A failed listing skips the takeover only; the look below still happens. It does not wait for
    // the releases either: each of them looks again when it is done.
    if (!error)
      for (const auto& owner : owners)
        if (owner != self.options.owner && outbox::ownerIsGone(owner))
          self.store.release(owner, self.back<std::int64_t>([](State& again, std::error_code,
                                                               std::int64_t) { again.look(); }));
    self.look();
  }));
}

void OutboxWorker::State::look() {
  // One claim at a time: a second one would count its share from a ready queue the first is about
  // to fill.
  if (!running || stopping || claiming) return;
  // Pages are claimed ahead of the requests, twice as many as may be in flight, so that one
  // finished is followed by the next at once while the store commits; a claim waits until it
  // can take at least as many as there are requests in flight.
  const auto most = 2 * options.client.maxInFlight;
  // With 10 allowed in flight the target is 20 ready pages: 12 ready pages end the look here,
  // while 7 lead to a claim for 13.
  if (ready.size() >= options.client.maxInFlight) return;
  claiming = true;
  const auto asked = most - ready.size();
  OutboxClaim claim{options.owner, options.gateway, asked, outbox.now(), options.leaseFor};
  store.claim(std::move(claim),
              back<std::vector<OutboxEntry>>(
                  [asked](State& self, std::error_code error, std::vector<OutboxEntry> entries) {
                    self.onClaimed(error, std::move(entries), asked);
                  }));
}

void OutboxWorker::State::onClaimed(std::error_code error, std::vector<OutboxEntry> entries,
                                    std::size_t asked) {
  // Cleared before anything else, because look() and finishIfStopped() below both return while a
  // claim is marked.
  claiming = false;
  if (error) {
    // A locked or full database: look again later, nothing was taken.
    lookLater(options.idlePoll);
    // A stop that came during the claim has been waiting for it, and this may be the last event
    // that can complete it.
    finishIfStopped();
    return;
  }
  foundNone = entries.empty();
  // A claim filled to the last page suggests that more are due, so the worker looks again at once;
  // a shorter one leads to a timed wait.
  const bool full = entries.size() == asked;
  for (auto& entry : entries) {
    if (!entry.lease) {  // ended by its expiry: not held
      report(entry.id, entry.page.page.messageId, entry.state);
      continue;
    }
    // Counts every leased page, whether it is to be sent or queried, until its settlement is
    // answered or a stop releases it.
    ++held;
    if (isPending(entry.state)) {
      ready.push_back(std::move(entry));
    } else {
      // Queries start right here: they pass by the ready queue and the rate limit and do not count
      // in inFlight, though they do count in held.
      query(std::move(entry));
    }
  }
  pump();
  // The pages just claimed stay in ready, where finishIfStopped() finds them and gives them back.
  if (stopping) {
    finishIfStopped();
    return;
  }
  if (full) {
    look();
  } else {
    lookLater(outbox.wakesOnDue() ? options.wokenIdlePoll : options.idlePoll);
  }
}

void OutboxWorker::State::pump() {
  // Pages claimed before a stop go back unsent: their leases end with the worker's release.
  while (!stopping && !ready.empty() && inFlight < options.client.maxInFlight) {
    // Out of tokens: the rest stays in ready and the timer calls pump() again when the next token
    // is due.
    if (rate.available(SteadyClock::now()) == 0) {
      lookLater(rate.untilNext());
      return;
    }
    rate.take();
    // Raised here and lowered in onSent(), so the loop's bound covers the requests still running.
    ++inFlight;
    send(std::move(ready.front()));
    ready.pop_front();
  }
}

void OutboxWorker::State::lookLater(SteadyClock::duration after) {
  if (!running || stopping) return;
  // Setting a new time cancels the wait before it, whose handler then gets an error and does
  // nothing. So one timed look is pending at most, and the latest call decides when.
  timer.expires_after(after);
  timer.async_wait([weak = weak_from_this()](std::error_code error) {
    if (const auto self = weak.lock(); self && !error) {
      // Sending first empties places in ready, which look() then counts when it decides how much
      // to claim.
      self->pump();
      self->look();
    }
  });
}

void OutboxWorker::State::send(OutboxEntry entry) {
  // The attempts made so far choose the URL in turn: with three URLs, attempts 0, 1, 2 and 3 go to
  // URLs 0, 1, 2 and 0.
  const auto url = static_cast<std::size_t>(entry.attempts) % urls.size();
  // The client gets a copy, because the entry itself moves into the handler, where onSent() needs
  // it with its lease to settle the page.
  auto page = entry.page.page;
  clients[url]->async_send(std::move(page), [weak = weak_from_this(), entry = std::move(entry),
                                             url](std::error_code error, SendResult result) {
    if (const auto self = weak.lock()) self->onSent(entry, url, error, result);
  });
}

std::chrono::milliseconds OutboxWorker::State::pauseBefore(int round) {
  // The random share lets the retry policy vary the pause, so that pages which failed together
  // need not come back together.
  std::uniform_real_distribution<double> share(0.0, 1.0);
  return options.client.retry.pauseBefore(round, share(random));
}

void OutboxWorker::State::onSent(const OutboxEntry& entry, std::size_t url, std::error_code error,
                                 const SendResult& result) {
  // The place is freed and filled again before this result is dealt with, so the next request does
  // not wait for the store.
  --inFlight;
  pump();
  look();
  const auto now = outbox.now();
  OutboxMove move;
  move.attempt =
      OutboxAttempt{now,         urls[url],    resultName(error), result.code, result.httpStatus,
                    result.text, options.owner};
  move.code = result.code;
  move.httpStatus = result.httpStatus;
  move.text = result.text;
  move.due = now;
  if (!error) {
    move.state = PageState::Accepted;
    move.trackingNumber = result.trackingNumber;
    // Only a transient page that got a tracking number is followed up by queries; for such a page,
    // due below is the time of the first one.
    move.track = entry.page.page.transient && !result.trackingNumber.empty();
    move.due = now + options.queryInterval;
  } else if (isRetryable(error) || error == ClientError::Cancelled ||
             error == ClientError::QueueFull) {
    // Failures that may pass put the page back in the queue. An error outside this group ends it
    // as Refused below.
    move.state = PageState::Queued;
    // The next URL at once; after the last one, a pause that grows with the rounds.
    const int attempts = entry.attempts + 1;
    // With two URLs the first failure gives 1 % 2, not 0, so the second URL is due at once; the
    // second failure completes round 1 and pauses; the fourth completes round 2. The pause is cut
    // at the page's expiry, and a cancelled request gets none.
    const auto round = attempts / static_cast<int>(urls.size());
    if (attempts % static_cast<int>(urls.size()) == 0 && error != ClientError::Cancelled)
      move.due = std::min(now + pauseBefore(round), entry.expires);
  } else {
    move.state = PageState::Refused;
  }
  settle(entry, std::move(move));
}

void OutboxWorker::State::query(OutboxEntry entry) {
  // Both are copied before the entry moves into the handler, since the order in which call
  // arguments are evaluated is not fixed.
  auto device = entry.page.page.device;
  auto tracking = entry.trackingNumber;
  // Queries go to the main URL, whichever URL accepted the page.
  clients.front()->async_query(std::move(device), std::move(tracking),
                               [weak = weak_from_this(), entry = std::move(entry)](
                                   std::error_code error, QueryResult result) {
                                 if (const auto self = weak.lock())
                                   self->onQueried(entry, error, result);
                               });
}

void OutboxWorker::State::onQueried(const OutboxEntry& entry, std::error_code error,
                                    const QueryResult& result) {
  const auto now = outbox.now();
  OutboxMove move;
  // A query is no attempt to send: state, code and text are carried over as they were, attempt
  // stays empty, and any news travels in the notice.
  move.state = entry.state;
  move.code = entry.code;
  move.httpStatus = entry.httpStatus;
  move.text = entry.text;
  // With an interval of 60 seconds, a page with 90 seconds left is queried again, and one with 50
  // left is not.
  move.track = now + options.queryInterval < entry.expires;  // queried within its time to live
  move.due = now + options.queryInterval;
  // A failed query brings no notice; the page just comes due again after the interval while it is
  // tracked.
  if (!error) move.notice = queriedNotice(result, now);
  settle(entry, std::move(move));
}

void OutboxWorker::State::settle(const OutboxEntry& entry, OutboxMove move) {
  // A notice is newer than the state the entry was claimed with, so progress shows the notice's
  // state when there is one.
  const auto state = move.notice ? move.notice->state : move.state;
  // The entry must have a lease, as those kept by onClaimed() do. Members in braces are evaluated
  // left to right, so progress copies the attempt before move is moved into the settlement.
  settling.push_back({OutboxProgress{entry.id, entry.page.page.messageId, state, move.attempt},
                      OutboxSettlement{entry.id, *entry.lease, std::move(move)}});
  flushSettlements();
}

void OutboxWorker::State::flushSettlements() {
  // One batch with the store at a time: the moves that come meanwhile share the next commit.
  if (committing || settling.empty()) return;
  committing = true;
  std::vector<OutboxSettlement> batch;
  std::vector<OutboxProgress> moves;
  // Both vectors are filled in the same order: results[n] of the store's answer belongs to
  // moves[n].
  for (auto& [move, settlement] : settling) {
    moves.push_back(std::move(move));
    batch.push_back(std::move(settlement));
  }
  settling.clear();
  store.settle(std::move(batch), outbox.now(),
               back<std::vector<std::error_code>>(
                   [moves = std::move(moves)](State& self, std::error_code error,
                                              std::vector<std::error_code> results) {
                     self.committing = false;
                     // The whole batch leaves held whatever its results were, because the worker
                     // does nothing more with these pages under this lease.
                     self.held -= moves.size();
                     // A lost lease: another worker has the page now and tells its outcome. A
                     // failed commit leaves the pages to come back when their leases run out.
                     for (std::size_t n = 0; n < moves.size(); ++n)
                       if (!error && n < results.size() && !results[n]) self.report(moves[n]);
                     // First the moves that gathered during the commit, then the stop: if that
                     // flush started another batch, committing is set again and the stop goes on
                     // waiting.
                     self.flushSettlements();
                     self.finishIfStopped();
                     self.look();
                   }));
}

void OutboxWorker::State::onNotice(const event::MsgStatusChange& notice) {
  const auto state = noticeState(notice.Status);
  // Without an identifier there is no page to look for.
  if (!state || notice.OriginalMsgId.empty()) return;
  // Goes to the store directly and not through settle(), as a notice can concern a page this
  // worker holds no lease on. Progress is reported only if the store took it.
  store.notice(notice.OriginalMsgId, OutboxNotice{outbox.now(), *state, 0, {}, "notice"},
               back<std::int64_t>([state = *state, messageId = notice.OriginalMsgId](
                                      State& self, std::error_code error, std::int64_t id) {
                 if (!error) self.report(id, messageId, state);
               }));
}

void OutboxWorker::State::report(std::int64_t id, const std::string& messageId, PageState state,
                                 std::optional<OutboxAttempt> attempt) {
  if (progress) progress(OutboxProgress{id, messageId, state, std::move(attempt)});
}

void OutboxWorker::State::finishIfStopped() {
  // held above ready.size() means pages still being sent, queried or settled: with 5 held and 3
  // ready, two are under way and the stop waits. Whatever ends such work calls this again.
  if (!stopping || claiming || releasing || committing || !stopped || held > ready.size()) return;
  if (!ready.empty()) {
    // What was claimed and never sent is due again at once.
    held -= ready.size();
    ready.clear();
    // The release is by owner, not by page. That fits here, since all pages still held are unsent
    // ones from ready.
    releasing = true;
    store.release(options.owner, back<std::int64_t>([](State& self, std::error_code, std::int64_t) {
                    self.releasing = false;
                    self.finishIfStopped();
                  }));
    return;
  }
  // Lets start() begin anew after a finished stop.
  running = false;
  // The exchange empties stopped, so the callback runs once a stop; posting it keeps it from
  // running inside stop() itself.
  asio::post(executor, std::exchange(stopped, {}));
}

OutboxWorker::OutboxWorker(Outbox& outbox, OutboxWorkerOptions options)
    : state_(std::make_shared<State>(outbox, std::move(options))) {
  // Events are taken from the first client, the one startServer() and startPolling() use.
  state_->clients.front()->onEvent([weak = std::weak_ptr<State>(state_)](const Event& e) {
    const auto self = weak.lock();
    if (!self) return;
    // The worker passes a status change to the store first; then the caller's handler gets the
    // event, whatever its kind.
    if (const auto* notice = std::get_if<event::MsgStatusChange>(&e)) self->onNotice(*notice);
    if (self->events) self->events(e);
  });
}

OutboxWorker::~OutboxWorker() {
  // From here a late look() or lookLater() returns at once, even if a callback holds the state a
  // moment longer.
  state_->running = false;
  state_->outbox.onEnqueued({});
  state_->timer.cancel();
  // The pages still held are due again at once; one whose request went out may be sent again,
  // with its identifier, which the gateway knows.
  if (state_->held > 0) state_->store.release(state_->options.owner, {});
}

void OutboxWorker::start() {
  state_->start();
}

void OutboxWorker::stop(std::function<void()> done) {
  // Blocks new claims and sends but lets running requests finish and settle, so done may come much
  // later. cancelAll() can shorten the wait.
  state_->stopping = true;
  state_->stopped = std::move(done);
  // A timed look would have nothing to do now, and its pending wait would keep the executor busy.
  state_->timer.cancel();
  state_->finishIfStopped();
}

void OutboxWorker::cancelAll() {
  // A send that ends as Cancelled goes back to the queue, due at once and without a retry pause.
  for (auto& client : state_->clients) client->cancelAll();
}

bool OutboxWorker::idle() const {
  // False until a claim has come back empty, so a worker that has just started does not pass for
  // idle.
  return state_->held == 0 && !state_->claiming && state_->foundNone;
}

void OutboxWorker::wake() {
  if (!state_->claiming) state_->look();
}

std::size_t OutboxWorker::requestsInFlight() const {
  return state_->inFlight;
}

void OutboxWorker::onProgress(std::function<void(const OutboxProgress&)> handler) {
  state_->progress = std::move(handler);
}

void OutboxWorker::onEvent(EventHandler handler) {
  state_->events = std::move(handler);
}

std::uint16_t OutboxWorker::startServer(const ServerOptions& server) {
  return state_->clients.front()->startServer(server);
}

bool OutboxWorker::startPolling(const PollingOptions& polling) {
  return state_->clients.front()->startPolling(polling);
}

const std::string& OutboxWorker::owner() const {
  // The name in use, so the generated one when the options left it empty.
  return state_->options.owner;
}

}  // namespace wctp
