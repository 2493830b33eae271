// The submit channel reading answers of 1 KiB to 8 MiB from a loopback gateway, on the real
// platform, beside libcurl alone posting the same document to the same gateway and reading the
// same answer into memory: the anchor that the channel's reading path is measured against.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "ConfirmationAnswer.h"
#include "RatioReporter.h"
#include "modWCTP/Documents.h"
#include "support/LoopbackGateway.h"
#include "wctp/WctpControl.h"
#include "wctp/platform/RealPlatform.h"

namespace {

using wctp::Text;
using wctp::testing::LoopbackGateway;

constexpr auto Patience = std::chrono::seconds(10);

// The outcome of the last submission.
struct Outcome : wctp::WctpEvents {
  void SubmitResponse(const Text& msg, wctp::WCTPSendStatus status) override {
    answered = true;
    accepted = status == wctp::WCTPAccepted;
    textSize = msg.size();
  }
  void Error(const Text& task, std::int32_t number, const Text& description) override {
    failure = task + " " + std::to_string(number) + ": " + description;
  }
  bool answered = false;
  bool accepted = false;
  std::size_t textSize = 0;
  std::string failure;
};

// Runs io one handler at a time until the answer is in; false when it does not come in time.
bool runUntilAnswered(asio::io_context& io, const Outcome& outcome) {
  const auto deadline = std::chrono::steady_clock::now() + Patience;
  io.restart();
  while (!outcome.answered && outcome.failure.empty()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    io.run_one_for(Patience);
  }
  return outcome.answered;
}

void SubmitChannel(benchmark::State& state) {
  LoopbackGateway gateway;
  gateway.respondWith(wctp::bench::confirmationAnswer(static_cast<std::size_t>(state.range(0))));
  asio::io_context io;
  Outcome outcome;
  wctp::WctpControl control(wctp::makeRealComponents(io), outcome);
  control.URL(gateway.url());
  for (auto _ : state) {
    outcome = Outcome();
    Text id = "m1";
    if (control.SendMsg(id, "device", 0, "page") != 1 || !runUntilAnswered(io, outcome) ||
        !outcome.accepted) {
      state.SkipWithError(("no accepted answer " + outcome.failure).c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

std::size_t appendToText(char* data, std::size_t size, std::size_t count, void* text) {
  static_cast<std::string*>(text)->append(data, size * count);
  return size * count;
}

struct CurlCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What a program using libcurl alone does: one handle, the document posted, the answer appended
// to a string.
void LibcurlAlone(benchmark::State& state) {
  LoopbackGateway gateway;
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  gateway.respondWith(wctp::bench::confirmationAnswer(size));
  const std::string url = "http://" + gateway.url();
  const Text document = wctp::BuildSubmitRequest("page", "m1", "device", 0, wctp::TextArray(), "");
  const std::unique_ptr<CURL, CurlCleanup> easy(curl_easy_init());
  const std::unique_ptr<curl_slist, CurlCleanup> headers(
      curl_slist_append(nullptr, "Content-Type: text/xml"));
  std::string answer;
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, document.data());
  curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(document.size()));
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, appendToText);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT, 10L);
  for (auto _ : state) {
    answer.clear();
    if (curl_easy_perform(easy.get()) != CURLE_OK || answer.size() < size) {
      state.SkipWithError("no whole answer");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

constexpr std::int64_t KiB = 1024;

#define WCTP_ANSWER_SIZES \
  ->Arg(KiB)->Arg(64 * KiB)->Arg(1024 * KiB)->Arg(8192 * KiB)->Unit(benchmark::kMicrosecond)

BENCHMARK(SubmitChannel) WCTP_ANSWER_SIZES;
BENCHMARK(LibcurlAlone) WCTP_ANSWER_SIZES;

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const int status = wctp::bench::runWithRatios(argc, argv, {{"SubmitChannel", "LibcurlAlone"}});
  curl_global_cleanup();
  return status;
}
