// A relay on the test's io_context with two carrier gateways and two senders on loopback: the
// senders post through wctp::Client (or as raw documents), the carriers and the senders' own
// servers are loopback gateways that record what reaches them.
#pragma once

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <cstdlib>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/PasswordHash.h"
#include "support/ControlFixture.h"
#include "support/LoopbackGateway.h"
#include "support/RunLoop.h"
#include "support/ScratchDirectory.h"
#include "wctp/Relay.h"

namespace wctp::testing {

using namespace std::chrono_literals;

inline std::string confirmationOf(int code = 200, const std::string& text = "Accepted") {
  return wctpDocument("<wctp-Confirmation><wctp-Success successCode=\"" + std::to_string(code) +
                      "\" successText=\"" + text + "\"/></wctp-Confirmation>");
}

inline std::string refusalOf(int code, const std::string& text) {
  return wctpDocument("<wctp-Confirmation><wctp-Failure errorCode=\"" + std::to_string(code) +
                      "\" errorText=\"" + text + "\"/></wctp-Confirmation>");
}

/// The value of attribute name (with its "=") in document; empty when there is none.
inline std::string attributeIn(const std::string& document, const std::string& name) {
  const auto at = document.find(name + "=\"");
  if (at == std::string::npos) return {};
  const auto start = at + name.size() + 2;
  return document.substr(start, document.find('"', start) - start);
}

/// A carrier's notice about its page relayId.
inline std::string noticeDocument(const std::string& relayId, const std::string& type,
                                  const std::string& device = "4155551212") {
  return wctpDocument("<wctp-StatusInfo><wctp-ResponseHeader responseToMessageID=\"" + relayId +
                      "\"><wctp-Originator senderID=\"" + device +
                      "\"/><wctp-MessageControl messageID=\"n-" + relayId +
                      "\"/><wctp-Recipient recipientID=\"relay\"/></wctp-ResponseHeader>"
                      "<wctp-Notification type=\"" +
                      type + "\"/></wctp-StatusInfo>");
}

/// Posts body to 127.0.0.1:port/wctp from a thread of its own; the HTTP answer, whole.
inline std::future<std::string> postFromThread(std::uint16_t port, std::string body,
                                               std::string target = "/wctp") {
  return std::async(std::launch::async, [port, body = std::move(body), target] {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    std::error_code error;
    socket.connect({asio::ip::address_v4::loopback(), port}, error);
    if (error) return std::string();
    const std::string request = "POST " + target +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
                                "Connection: close\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    asio::write(socket, asio::buffer(request), error);
    std::string answer;
    asio::read(socket, asio::dynamic_buffer(answer), error);
    return answer;
  });
}

/// Sends request (one or more, as they stand) to 127.0.0.1:port from a thread of its own and
/// reads until the relay closes the connection.
inline std::future<std::string> sendFromThread(std::uint16_t port, std::string request) {
  return std::async(std::launch::async, [port, request = std::move(request)] {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    std::error_code error;
    socket.connect({asio::ip::address_v4::loopback(), port}, error);
    if (error) return std::string();
    asio::write(socket, asio::buffer(request), error);
    std::string answer;
    asio::read(socket, asio::dynamic_buffer(answer), error);
    return answer;
  });
}

/// GETs target from 127.0.0.1:port from a thread of its own.
inline std::future<std::string> getFromThread(std::uint16_t port, std::string target) {
  return std::async(std::launch::async, [port, target = std::move(target)] {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    std::error_code error;
    socket.connect({asio::ip::address_v4::loopback(), port}, error);
    if (error) return std::string();
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    asio::write(socket, asio::buffer(request), error);
    std::string answer;
    asio::read(socket, asio::dynamic_buffer(answer), error);
    return answer;
  });
}

/// The body of an HTTP answer.
inline std::string bodyOf(const std::string& answer) {
  const auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

/// What a send through the relay came to.
struct Sent {
  std::error_code error;
  SendResult result;
};

class RelayFixture : public ::testing::Test {
 protected:
  static constexpr const char* NurseCode = "se\"c&r<et";
  static constexpr const char* FireCode = "fire-panel-code";

  RelayFixture() {
    alpha_.respondWith(confirmationOf());
    bravo_.respondWith(confirmationOf());
    nurseInbox_.respondWith(confirmationOf());
    fireInbox_.respondWith(confirmationOf());
  }
  ~RelayFixture() override {
    clients_.clear();
    relay_.reset();
  }

  /// A cheap hash: the tests check many codes, the cost of a real one is no part of it.
  static std::string hashOf(const std::string& code) { return hashPassword(code, {1, 8192}); }

  RelayCarrier carrier(const std::string& name, const std::string& url) {
    RelayCarrier carrier;
    carrier.name = name;
    carrier.client.url = url;
    carrier.client.senderId = "hospital";
    carrier.client.requestTimeout = 5s;
    carrier.client.retry.initialDelay = 20ms;
    carrier.client.retry.maxDelay = 200ms;
    carrier.client.maxInFlight = 8;
    return carrier;
  }

  RelayOptions baseOptions() {
    RelayOptions options;
    options.outbox = (scratch_ / "relay.db").string();
    options.listen.port = 0;
    options.notices = RelayListener{};
    options.status = RelayListener{};
    options.senders = {{"nurse-call", hashOf(NurseCode), nurseInbox_.url(), {}},
                       {"fire-panel", hashOf(FireCode), fireInbox_.url(), {}}};
    options.carriers = {carrier("alpha", alpha_.url()), carrier("bravo", bravo_.url())};
    options.routes = {{RelayRoute::Match::Prefix, "1", {"alpha", "bravo"}},
                      {RelayRoute::Match::Prefix, "2", {"bravo", "alpha"}},
                      {RelayRoute::Match::Pattern, "*-pager", {"bravo"}},
                      {RelayRoute::Match::Prefix, "4", {"alpha"}}};
    options.forwarding.requestTimeout = 5s;
    options.forwarding.retry.initialDelay = 20ms;
    options.forwarding.retry.maxDelay = 200ms;
    return options;
  }

  void startRelay(RelayOptions options) {
    relay_ = std::make_unique<Relay>(io_, std::move(options));
    relay_->onLog([this](const RelayLogLine& line) {
      if (std::getenv("WCTP_TEST_RELAY_LOG")) {
        std::cerr << line.event;
        for (const auto& [key, value] : line.fields) std::cerr << ' ' << key << '=' << value;
        std::cerr << '\n';
      }
      log_.push_back(line);
    });
    relay_->start();
  }
  void startRelay() { startRelay(baseOptions()); }

  std::string relayUrl() const {
    return "127.0.0.1:" + std::to_string(relay_->senderPort()) + "/wctp";
  }

  /// A client posting to the relay as sender id with code.
  Client& sender(const std::string& id, const std::string& code) {
    ClientOptions options;
    options.url = relayUrl();
    options.senderId = id;
    options.securityCode = code;
    options.requestTimeout = 10s;
    options.maxInFlight = 16;
    options.queueLimit = 100000;
    clients_.push_back(std::make_unique<Client>(io_, options));
    return *clients_.back();
  }

  Sent send(Client& client, Page page) {
    const auto sent = std::make_shared<std::optional<Sent>>();
    client.async_send(std::move(page), [sent](std::error_code error, SendResult result) {
      *sent = Sent{error, std::move(result)};
    });
    EXPECT_TRUE(runUntil(
        io_, [&] { return sent->has_value(); }, 20s));
    return sent->value_or(Sent{});
  }

  /// The answer of a post (or GET) made from another thread while the relay runs here.
  std::string await(std::future<std::string> answer, std::chrono::milliseconds patience = 20s) {
    EXPECT_TRUE(runUntil(
        io_, [&] { return answer.wait_for(0s) == std::future_status::ready; }, patience));
    return answer.wait_for(0s) == std::future_status::ready ? answer.get() : std::string();
  }

  /// Runs until gateway has received count requests (the relay runs meanwhile).
  bool arrives(const LoopbackGateway& gateway, std::size_t count,
               std::chrono::milliseconds patience = 20s) {
    return runUntil(
        io_, [&] { return gateway.requestCount() >= count; }, patience);
  }

  /// The log lines of event so far.
  std::vector<RelayLogLine> logged(const std::string& event) const {
    std::vector<RelayLogLine> lines;
    for (const auto& line : log_)
      if (line.event == event) lines.push_back(line);
    return lines;
  }
  static std::string field(const RelayLogLine& line, const std::string& key) {
    for (const auto& [name, value] : line.fields)
      if (name == key) return value;
    return {};
  }

  /// Runs until the store holds pages in state (no more, no fewer).
  bool settlesAt(PageState state, std::int64_t count, std::chrono::milliseconds patience = 20s) {
    // Shared with the answer that may still be on its way when the wait is over.
    struct Look {
      std::int64_t seen = -1;
      bool asking = false;
    };
    const auto look = std::make_shared<Look>();
    return runUntil(
        io_,
        [&] {
          if (!look->asking) {
            look->asking = true;
            relay_->outbox().async_stats([look, state](std::error_code, OutboxStats stats) {
              look->asking = false;
              look->seen = stats.counts[static_cast<std::size_t>(state)].second;
            });
          }
          return look->seen == count;
        },
        patience);
  }

  OutboxEntry find(const std::string& key) {
    const auto found = std::make_shared<std::optional<OutboxEntry>>();
    relay_->outbox().async_find(OutboxKey::of(key), [found](std::error_code, OutboxEntry entry) {
      *found = std::move(entry);
    });
    EXPECT_TRUE(runUntil(io_, [&] { return found->has_value(); }));
    return found->value_or(OutboxEntry{});
  }

  asio::io_context io_;
  ScratchDirectory scratch_;
  LoopbackGateway alpha_, bravo_;
  LoopbackGateway nurseInbox_, fireInbox_;  ///< where the senders take their notices
  std::unique_ptr<Relay> relay_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::vector<RelayLogLine> log_;
};

}  // namespace wctp::testing
