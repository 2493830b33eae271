// SIGHUP in serve: the allow list and the TLS certificate and key apply to the connections that
// come next, while a connection under way finishes with what it began with; the settings that
// take a new start are named.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <csignal>
#include <memory>
#include <string>

#include "support/CliFixture.h"
#include "support/LoopbackTls.h"

namespace wctp {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::LoopbackTls;
using testing::makeLoopbackCertificate;

/// A TLS client of the server on loopback, with blocking calls bounded by a receive time-out.
class TlsClient {
 public:
  explicit TlsClient(std::uint16_t port)
      : context_(asio::ssl::context::tls_client), stream_(io_, context_) {
    context_.set_verify_mode(asio::ssl::verify_none);
    auto& socket = stream_.lowest_layer();
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    const timeval limit{10, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }

  /// False when the server does not complete a handshake.
  bool handshake() {
    asio::error_code error;
    stream_.handshake(asio::ssl::stream_base::client, error);
    return !error;
  }

  /// The certificate the server showed, in PEM.
  std::string serverCertificate() {
    std::unique_ptr<X509, decltype(&X509_free)> certificate(
        SSL_get1_peer_certificate(stream_.native_handle()), X509_free);
    if (!certificate) return "";
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(out.get(), certificate.get());
    char* data = nullptr;
    const auto size = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
  }

  void send(const std::string& bytes) { asio::write(stream_, asio::buffer(bytes)); }

  /// Everything until the server closes.
  std::string answer() {
    std::string received;
    asio::error_code error;
    asio::read(stream_, asio::dynamic_buffer(received), error);
    return received;
  }

 private:
  asio::io_context io_;
  asio::ssl::context context_;
  asio::ssl::stream<asio::ip::tcp::socket> stream_;
};

std::string post(const std::string& document) {
  return "POST /wctp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: " +
         std::to_string(document.size()) + "\r\n\r\n" + document;
}

class ServeReloadTest : public testing::CliFixture {
 protected:
  void writeCertificate(const LoopbackTls& tls) {
    write(file("cert.pem"), tls.certificatePem);
    write(file("key.pem"), tls.privateKeyPem);
  }
  void writeSettings(const std::string& more) {
    std::filesystem::create_directories(settings().parent_path());
    write(settings(), R"({"ServerTlsCert":")" + file("cert.pem").string() +
                          R"(","ServerTlsKey":")" + file("key.pem").string() +
                          R"(","ServerBindAddress":"127.0.0.1")" + more + "}");
  }
};

TEST_F(ServeReloadTest, ACertificateRotatedUnderALiveClientServesTheNextConnections) {
  const auto first = makeLoopbackCertificate();
  const auto second = makeLoopbackCertificate();
  writeCertificate(first);
  writeSettings("");
  const auto server = start({"serve", "--port", "0"});
  const auto port = testing::servedPort(*server);
  ASSERT_NE(port, 0) << server->errorsSoFar();

  // A client half-way through its post when the certificate changes.
  TlsClient live(port);
  ASSERT_TRUE(live.handshake());
  EXPECT_EQ(live.serverCertificate(), first.certificatePem);
  const auto liveRequest = post(BuildSubmitRequest("begun before", "m1", "host", 0, {}, "gw"));
  live.send(liveRequest.substr(0, liveRequest.size() / 2));

  writeCertificate(second);
  writeSettings(R"(,"MaxServers":9)");
  server->signal(SIGHUP);
  ASSERT_TRUE(server->waitForOutput("new connections are taken from any address, over TLS", 10s))
      << server->errorsSoFar();
  EXPECT_THAT(server->errorsSoFar(),
              HasSubstr("MaxServers changed: it takes effect when serve starts again"));

  TlsClient next(port);
  ASSERT_TRUE(next.handshake());
  EXPECT_EQ(next.serverCertificate(), second.certificatePem);
  next.send(post(BuildSubmitRequest("after the rotation", "m2", "host", 0, {}, "gw")));
  EXPECT_THAT(next.answer(), HasSubstr("wctp-Confirmation"));

  live.send(liveRequest.substr(liveRequest.size() / 2));
  EXPECT_THAT(live.answer(), HasSubstr("wctp-Confirmation"));
  EXPECT_TRUE(server->waitForOutput("Msg=\"begun before\"", 10s)) << server->outputSoFar();
  EXPECT_THAT(server->outputSoFar(), HasSubstr("Msg=\"after the rotation\""));

  // An allow list that leaves loopback out turns the next connection away.
  writeSettings(R"(,"ServerAllow":"10.0.0.0/8")");
  server->signal(SIGHUP);
  ASSERT_TRUE(server->waitForOutput("taken from 10.0.0.0/8", 10s)) << server->errorsSoFar();
  TlsClient stranger(port);
  EXPECT_FALSE(stranger.handshake() && !stranger.answer().empty());

  // A certificate that cannot be loaded leaves the last good one in force.
  write(file("cert.pem"), "not a certificate");
  writeSettings("");
  server->signal(SIGHUP);
  ASSERT_TRUE(server->waitForOutput("keep the previous allow list and certificate", 10s))
      << server->errorsSoFar();
  TlsClient after(port);
  EXPECT_FALSE(after.handshake() && !after.answer().empty()) << "the allow list stays";

  server->signal(SIGINT);
  EXPECT_EQ(server->wait(10s).exitCode, 0);
}

}  // namespace
}  // namespace wctp
