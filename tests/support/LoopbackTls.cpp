/*
 * Makes short-lived X.509 certificates and keys with OpenSSL and passes them around as PEM text,
 * so that no OpenSSL object outlives a call. A maker creates a fresh P-256 key, has
 * makeCertificate fill in and sign the certificate, and turns both into text through pemsOf;
 * issuing from a CA first parses the CA's PEM back into objects. Without WCTP_TEST_HAVE_OPENSSL
 * the same functions exist but throw. TestPki builds its certificates from these functions and
 * then writes them out as files.
 */
#include "support/LoopbackTls.h"

#include <fstream>
#include <stdexcept>

#ifdef WCTP_TEST_HAVE_OPENSSL
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <memory>
#endif

namespace wctp::testing {

#ifdef WCTP_TEST_HAVE_OPENSSL

namespace {

// The free function is a template argument, so the deleter holds no state, and a throw from
// require halfway through still releases what was already made.
template <class T, void (*Free)(T*)>
struct Freeing {
  void operator()(T* object) const { Free(object); }
};
using Key = std::unique_ptr<EVP_PKEY, Freeing<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Freeing<X509, X509_free>>;
using Extension = std::unique_ptr<X509_EXTENSION, Freeing<X509_EXTENSION, X509_EXTENSION_free>>;
using Bio = std::unique_ptr<BIO, Freeing<BIO, BIO_free_all>>;

// OpenSSL reports failure by return value; this turns it into an exception that names the step.
void require(bool ok, const char* step) {
  if (!ok)
    throw std::runtime_error(std::string("making the loopback certificate failed at ") + step);
}

// Runs write on a memory BIO and returns what it wrote; write must return 1 on success, as the
// PEM_write_bio functions do.
template <class Write>
std::string pem(Write write) {
  const Bio memory(BIO_new(BIO_s_mem()));
  require(memory && write(memory.get()) == 1, "PEM");
  char* data = nullptr;
  // data points into the BIO's own buffer, so the text is copied out before memory is released.
  const long length = BIO_get_mem_data(memory.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

/// A certificate for key named commonName, issued by issuer with issuerKey (self-signed when both
/// are null).
Certificate makeCertificate(EVP_PKEY* key, const std::string& commonName, bool authority,
                            const std::string& altNames, X509* issuer, EVP_PKEY* issuerKey) {
  // Shared by the whole process, so that two certificates of one CA differ in serial number. The
  // increment comes first, so the first certificate gets 2.
  static std::atomic<long> serial{1};
  Certificate certificate(X509_new());
  require(certificate != nullptr, "X509_new");
  X509* const x = certificate.get();
  // The version field counts from zero: 2 means X.509 v3, which the extensions below need.
  require(X509_set_version(x, 2) == 1, "version");
  require(ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial) == 1, "serial");
  // The start lies an hour back, so a peer whose clock runs slightly behind accepts the
  // certificate at once; the end is 86400 seconds from now.
  require(X509_gmtime_adj(X509_getm_notBefore(x), -3600) &&
              X509_gmtime_adj(X509_getm_notAfter(x), 86400),
          "validity");
  require(X509_set_pubkey(x, key) == 1, "public key");
  // This pointer belongs to the certificate: the entry added through it lands in the subject, and
  // it must not be freed here.
  X509_NAME* name = X509_get_subject_name(x);
  require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                     reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                     -1, 0) == 1,
          "name");
  // A self-signed certificate takes its own subject as issuer, so the name must be filled in
  // before this step.
  require(X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name) == 1, "issuer");
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer ? issuer : x, x, nullptr, nullptr, 0);
  const auto addExtension = [&](int nid, const char* value) {
    const Extension extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
    // X509_add_ext stores a copy, so the extension can be freed when the lambda ends. The value
    // doubles as the step name in the error.
    require(extension && X509_add_ext(x, extension.get(), -1) == 1, value);
  };
  // keyCertSign lets an authority issue certificates; digitalSignature stays beside it because
  // makeLoopbackCertificate uses an authority certificate for a TLS server directly.
  if (authority) {
    addExtension(NID_basic_constraints, "critical,CA:TRUE");
    addExtension(NID_key_usage, "critical,digitalSignature,keyCertSign");
  } else {
    addExtension(NID_basic_constraints, "critical,CA:FALSE");
    addExtension(NID_key_usage, "critical,digitalSignature");
    addExtension(NID_ext_key_usage, "serverAuth,clientAuth");
  }
  if (!altNames.empty()) addExtension(NID_subject_alt_name, altNames.c_str());
  // Signing comes last because the signature covers every field set above. X509_sign returns the
  // signature's length, hence the test for more than 0 rather than for 1.
  require(X509_sign(x, issuerKey ? issuerKey : key, EVP_sha256()) > 0, "signature");
  return certificate;
}

// The key is written without a cipher, so it can be read back with no passphrase.
LoopbackTls pemsOf(X509* certificate, EVP_PKEY* key) {
  return {pem([&](BIO* out) { return PEM_write_bio_X509(out, certificate); }), pem([&](BIO* out) {
            return PEM_write_bio_PrivateKey(out, key, nullptr, nullptr, 0, nullptr, nullptr);
          })};
}

Key newKey() {
  Key key(EVP_EC_gen("P-256"));
  require(key != nullptr, "key");
  return key;
}

// Expects an unencrypted key: with neither callback nor passphrase, OpenSSL would ask for one on
// the terminal. The BIO reads the string in place, without copying it.
Key keyOf(const std::string& privateKeyPem) {
  const Bio in(BIO_new_mem_buf(privateKeyPem.data(), static_cast<int>(privateKeyPem.size())));
  Key key(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
  require(key != nullptr, "reading a key");
  return key;
}

Certificate certificateOf(const std::string& certificatePem) {
  const Bio in(BIO_new_mem_buf(certificatePem.data(), static_cast<int>(certificatePem.size())));
  Certificate certificate(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
  require(certificate != nullptr, "reading a certificate");
  return certificate;
}

}  // namespace

bool loopbackTlsAvailable() {
  return true;
}

// The certificate is its own issuer and is marked as a CA, so a client can verify the server by
// taking this same certificate as its trust anchor.
LoopbackTls makeLoopbackCertificate() {
  const Key key = newKey();
  const auto certificate =
      makeCertificate(key.get(), "127.0.0.1", true, "IP:127.0.0.1,DNS:localhost", nullptr, nullptr);
  return pemsOf(certificate.get(), key.get());
}

LoopbackTls makeTestCa(const std::string& commonName) {
  const Key key = newKey();
  const auto certificate = makeCertificate(key.get(), commonName, true, "", nullptr, nullptr);
  return pemsOf(certificate.get(), key.get());
}

// The CA's subject becomes the issuer name and the CA's key signs, while the returned private key
// is the new one made for this certificate.
LoopbackTls issueCertificate(const LoopbackTls& ca, const std::string& commonName,
                             const std::string& altNames) {
  const Key caKey = keyOf(ca.privateKeyPem);
  const Certificate caCertificate = certificateOf(ca.certificatePem);
  const Key key = newKey();
  const auto certificate =
      makeCertificate(key.get(), commonName, false, altNames, caCertificate.get(), caKey.get());
  return pemsOf(certificate.get(), key.get());
}

// Parses the clear key and writes it again under the cipher; tls keeps its unencrypted text.
std::string encryptedKeyPem(const LoopbackTls& tls, const std::string& passphrase) {
  const Key key = keyOf(tls.privateKeyPem);
  return pem([&](BIO* out) {
    return PEM_write_bio_PrivateKey(out, key.get(), EVP_aes_256_cbc(),
                                    reinterpret_cast<const unsigned char*>(passphrase.data()),
                                    static_cast<int>(passphrase.size()), nullptr, nullptr);
  });
}

#else

bool loopbackTlsAvailable() {
  return false;
}

// The functions below call this one, so they fail with the same message.
LoopbackTls makeLoopbackCertificate() {
  throw std::runtime_error("the test support was built without OpenSSL");
}
LoopbackTls makeTestCa(const std::string&) {
  return makeLoopbackCertificate();
}
LoopbackTls issueCertificate(const LoopbackTls&, const std::string&, const std::string&) {
  return makeLoopbackCertificate();
}
std::string encryptedKeyPem(const LoopbackTls&, const std::string&) {
  return makeLoopbackCertificate().privateKeyPem;
}

#endif

namespace {
// Binary mode keeps the line ends as they are, and trunc replaces a file of that name.
void writeText(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}
}  // namespace

// The members are initialised in the order of their declaration, so ca exists before gateway and
// client are issued from it. The directory itself must already exist, since the first file is
// written before any directory is created.
TestPki::TestPki(const std::filesystem::path& directory)
    : ca(makeTestCa()),
      gateway(issueCertificate(ca, "127.0.0.1")),
      client(issueCertificate(ca, "wctp test client", "")),
      otherCa(makeTestCa("another CA")),
      caFile(directory / "ca.pem"),
      caDirectory(directory / "cas"),
      otherCaFile(directory / "other-ca.pem"),
      clientCertFile(directory / "client.pem"),
      clientKeyFile(directory / "client.key"),
      encryptedKeyFile(directory / "client-encrypted.key"),
      strangerKeyFile(directory / "stranger.key") {
  writeText(caFile, ca.certificatePem);
  std::filesystem::create_directories(caDirectory);
  // A file that is no certificate lies beside the real one, so code that reads the whole directory
  // meets both.
  writeText(caDirectory / "readme.txt", "not a certificate\n");
  writeText(caDirectory / "test-ca.crt", ca.certificatePem);
  writeText(otherCaFile, otherCa.certificatePem);
  writeText(clientCertFile, client.certificatePem);
  writeText(clientKeyFile, client.privateKeyPem);
  writeText(encryptedKeyFile, encryptedKeyPem(client, passphrase));
  writeText(strangerKeyFile, otherCa.privateKeyPem);
}

}  // namespace wctp::testing
