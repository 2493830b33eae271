// Throughput of the transparent-data codecs: Base64 and the standard encoding, in and out, beside
// OpenSSL's block codec on the same data. Bytes per second that hold steady across sizes show
// that every path is linear; the run ends with the ratios to OpenSSL and of the standard
// extraction to the Base64 one (both per payload byte).
#include <benchmark/benchmark.h>

#include <string>

#include "Base64/Base64.h"
#include "Base64/TransparentData.h"
#include "RatioReporter.h"
#include "modWCTP/Documents.h"
#include "modWCTP/TextDecoding.h"

#ifdef WCTP_HAVE_OPENSSL
#include <openssl/evp.h>
#endif

namespace {

using wctp::ByteArray;
using wctp::Text;

// Fills the bytes from a xorshift generator with a fixed seed, so each benchmark of a given size
// works on the same data in every run. The seed must not be zero: the shifts and XORs would then
// yield zeros forever.
ByteArray payload(std::size_t size) {
  ByteArray bytes(size);
  std::uint32_t state = 2463534242u;
  for (auto& byte : bytes) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<std::uint8_t>(state);
  }
  return bytes;
}

// Everything but the payload and the encoding flag is fixed, so the Base64 and standard document
// benchmarks differ only in how the payload is written.
Text document(const ByteArray& bytes, bool base64) {
  return wctp::BuildBinarySubmitRequest(bytes, "id", "device", 0, false, base64, "sender");
}

// Counts the first argument, the payload size, not the longer encoded text. That keeps encoding,
// decoding and document rates comparable per payload byte.
void countBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void Base64Encode(benchmark::State& state) {
  const ByteArray bytes = payload(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // The output starts empty in each pass, so the cost of growing it is part of the measured
    // time.
    Text out;
    wctp::Base64Encode(bytes, out);
    benchmark::DoNotOptimize(out.data());
  }
  countBytes(state);
}

void Base64Decode(benchmark::State& state) {
  Text text;
  wctp::Base64Encode(payload(static_cast<std::size_t>(state.range(0))), text);
  for (auto _ : state) {
    ByteArray out;
    wctp::Base64Decode(text, out);
    benchmark::DoNotOptimize(out.data());
  }
  countBytes(state);
}

// Content as other writers send it: lines of 76 characters, each ending with CR LF.
void Base64DecodeWrapped(benchmark::State& state) {
  Text text;
  wctp::Base64Encode(payload(static_cast<std::size_t>(state.range(0))), text);
  Text wrapped;
  // Cuts the text every 76 characters; substr clips the last piece. A text of 200 characters
  // becomes lines of 76, 76 and 48, each followed by CR LF.
  for (std::size_t at = 0; at < text.size(); at += 76) wrapped += text.substr(at, 76) + "\r\n";
  for (auto _ : state) {
    ByteArray out;
    wctp::Base64Decode(wrapped, out);
    benchmark::DoNotOptimize(out.data());
  }
  countBytes(state);
}

void Base64DocumentBuild(benchmark::State& state) {
  const ByteArray bytes = payload(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(document(bytes, true));
  countBytes(state);
}

void Base64DocumentExtract(benchmark::State& state) {
  // Built once before the loop, so only extraction is timed.
  const Text doc = document(payload(static_cast<std::size_t>(state.range(0))), true);
  for (auto _ : state) {
    ByteArray out;
    wctp::ExtractTransparentData(doc, out);
    benchmark::DoNotOptimize(out.data());
  }
  countBytes(state);
}

void StandardDocumentBuild(benchmark::State& state) {
  const ByteArray bytes = payload(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(document(bytes, false));
  countBytes(state);
}

void StandardDocumentExtract(benchmark::State& state) {
  const Text doc = document(payload(static_cast<std::size_t>(state.range(0))), false);
  for (auto _ : state) {
    ByteArray out;
    wctp::ExtractTransparentData(doc, out);
    benchmark::DoNotOptimize(out.data());
  }
  countBytes(state);
}

// The same with each decoder of reference runs the processor has, the fastest first.
void StandardDocumentExtractWith(benchmark::State& state) {
  // Here the size is the second argument and the first one is an index into the available
  // decoders.
  const Text doc = document(payload(static_cast<std::size_t>(state.range(1))), false);
  const auto decoders = wctp::runs::availableDecoders();
  // The registration below asks for three indexes whatever the processor offers. An index past the
  // end is reported as an error, and RatioReporter passes over runs with errors.
  if (static_cast<std::size_t>(state.range(0)) >= decoders.size()) {
    state.SkipWithError("this processor has fewer decoders");
    return;
  }
  const auto decoder = decoders[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) {
    ByteArray out;
    wctp::ExtractTransparentData(doc, out, decoder);
    benchmark::DoNotOptimize(out.data());
  }
  // countBytes would take the decoder index for the size, so the bytes are counted here from the
  // second argument.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(1));
}

// Unknown references: each "&" is looked at once, however far the next ";" is.
void DecodeManyAmpersands(benchmark::State& state) {
  // The only ";" stands at the far end. Searching for it anew from each "&" would cost quadratic
  // time: 1024 ampersands would mean about 525,000 characters looked at instead of about a
  // thousand.
  const Text text = Text(static_cast<std::size_t>(state.range(0)), '&') + ";";
  for (auto _ : state) {
    // Decoding changes its argument in place, so each pass needs a fresh copy; the copy is timed
    // too.
    Text t = text;
    wctp::DecodeXmlEntities(t);
    benchmark::DoNotOptimize(t.data());
  }
  countBytes(state);
}

#ifdef WCTP_HAVE_OPENSSL
void OpenSslEncodeBlock(benchmark::State& state) {
  const ByteArray bytes = payload(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    // Four characters for each started group of three bytes, plus the terminating NUL that
    // EVP_EncodeBlock writes: 1024 bytes need 342 * 4 + 1 = 1369.
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                    static_cast<int>(bytes.size()));
    benchmark::DoNotOptimize(out.data());
  }
  countBytes(state);
}

void OpenSslDecodeBlock(benchmark::State& state) {
  Text text;
  wctp::Base64Encode(payload(static_cast<std::size_t>(state.range(0))), text);
  for (auto _ : state) {
    // EVP_DecodeBlock writes three bytes for each four characters and counts padding as zero
    // bytes, so the buffer is sized for whole groups: 1368 characters need 1026 bytes even when
    // the payload was 1024.
    ByteArray out(text.size() / 4 * 3);
    EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                    static_cast<int>(text.size()));
    benchmark::DoNotOptimize(out.data());
  }
  countBytes(state);
}
#endif

constexpr std::int64_t KiB = 1024;

// Both sides of a ratio need the same sizes, because RatioReporter matches runs by the text after
// the slash.
#define WCTP_SIZES ->Arg(KiB)->Arg(64 * KiB)->Arg(1024 * KiB)

BENCHMARK(Base64Encode) WCTP_SIZES;
BENCHMARK(Base64Decode) WCTP_SIZES;
BENCHMARK(Base64DecodeWrapped) WCTP_SIZES;
#ifdef WCTP_HAVE_OPENSSL
BENCHMARK(OpenSslEncodeBlock) WCTP_SIZES;
BENCHMARK(OpenSslDecodeBlock) WCTP_SIZES;
#endif
BENCHMARK(Base64DocumentBuild) WCTP_SIZES;
BENCHMARK(Base64DocumentExtract) WCTP_SIZES;
BENCHMARK(StandardDocumentBuild) WCTP_SIZES;
BENCHMARK(StandardDocumentExtract) WCTP_SIZES;
// Registers nine runs, three decoders by three sizes. The reporter looks for names starting with
// "StandardDocumentExtract/", so these runs stay out of that ratio.
BENCHMARK(StandardDocumentExtractWith)
    ->ArgsProduct({{0, 1, 2}, {KiB, 64 * KiB, 1024 * KiB}})
    ->ArgNames({"decoder", ""});
BENCHMARK(DecodeManyAmpersands) WCTP_SIZES;

}  // namespace

int main(int argc, char** argv) {
  // The names must equal the registered function names, measured one first. Without OpenSSL its
  // two anchors have no runs, and the reporter leaves those pairs out.
  return wctp::bench::runWithRatios(argc, argv,
                                    {{"Base64Encode", "OpenSslEncodeBlock"},
                                     {"Base64Decode", "OpenSslDecodeBlock"},
                                     {"StandardDocumentExtract", "Base64DocumentExtract"}});
}
