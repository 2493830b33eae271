/*
 * Turns the files that the TLS settings name into PEM strings held in memory. loadTlsMaterial has
 * caCertificates gather the trusted certificates and loadClient the client's certificate and key;
 * both read a file whole into a Contents, let OpenSSL parse it through a memory BIO and write the
 * parsed objects out again, so text around the PEM blocks does not get through. A file that cannot
 * serve ends in an Error made by unusable, which names its path.
 */
#include "platform/TlsMaterial.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <vector>

namespace wctp {

namespace {

namespace fs = std::filesystem;

// A deleter that carries the OpenSSL free function in its type, so the unique_ptrs below store
// nothing but the pointer and free on each way out, a throw included.
template <class T, void (*Free)(T*)>
struct Freeing {
  void operator()(T* object) const { Free(object); }
};
using Bio = std::unique_ptr<BIO, Freeing<BIO, BIO_free_all>>;
using Certificate = std::unique_ptr<X509, Freeing<X509, X509_free>>;
using Key = std::unique_ptr<EVP_PKEY, Freeing<EVP_PKEY, EVP_PKEY_free>>;

Error unusable(const std::string& what, const fs::path& path, const std::string& why) {
  ERR_clear_error();  // leave nothing behind for the next user of OpenSSL on this thread
  return Error(errc::InvalidCall, what + " " + path.string() + " " + why);
}

/// The bytes of a file, wiped from memory with the string when a key is read.
struct Contents {
  std::string bytes;
  ~Contents() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Uses the error_code form of exists, so a path that cannot be looked up is reported as missing
// instead of throwing a filesystem_error.
void readInto(Contents& contents, const std::string& what, const fs::path& path) {
  std::error_code error;
  if (!fs::exists(path, error)) throw unusable(what, path, "does not exist");
  std::ifstream in(path, std::ios::binary);
  contents.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // A failed open sets the fail bit without the end-of-file bit, and the buffer iterators leave
  // the stream's state alone, so it still shows here after the read.
  if (!in && !in.eof()) throw unusable(what, path, "cannot be read");
}

// The BIO reads the string's own bytes without copying them, so the string must outlive it and
// stay unchanged.
Bio memoryOf(const std::string& bytes) {
  Bio bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (!bio) throw Error(errc::OutOfMemory, "BIO_new_mem_buf failed");
  return bio;
}

std::string pemOf(const std::function<int(BIO*)>& write) {
  const Bio out(BIO_new(BIO_s_mem()));
  if (!out || write(out.get()) != 1) throw Error(errc::OutOfMemory, "writing PEM failed");
  char* data = nullptr;
  // data points into the BIO's buffer, which is freed with out; the returned string is the copy
  // that outlives it.
  const long length = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

/// Every certificate in PEM text, in order.
std::vector<Certificate> certificatesIn(const std::string& pem) {
  std::vector<Certificate> found;
  const Bio in = memoryOf(pem);
  // Each call skips PEM blocks of other kinds, such as a private key, so a file that holds both
  // key and certificates works here.
  while (X509* next = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr))
    found.emplace_back(next);
  ERR_clear_error();  // the end of the text reads as an error
  return found;
}

std::string pemOf(const std::vector<Certificate>& certificates) {
  std::string all;
  for (const auto& c : certificates)
    all += pemOf([&](BIO* out) { return PEM_write_bio_X509(out, c.get()); });
  return all;
}

std::string caCertificates(const fs::path& path) {
  std::error_code error;
  if (fs::is_directory(path, error)) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(path, error))
      if (entry.is_regular_file(error)) files.push_back(entry.path());
    // The order of a directory listing is unspecified; sorting gives the same bundle on each run.
    std::sort(files.begin(), files.end());
    std::string all;
    for (const auto& file : files) {
      Contents contents;
      readInto(contents, "CA file", file);
      all += pemOf(certificatesIn(contents.bytes));
    }
    // A single file without a certificate adds nothing and is passed over; only a directory that
    // yields none at all is an error.
    if (all.empty()) throw unusable("CA directory", path, "holds no PEM certificate");
    return all;
  }
  Contents contents;
  readInto(contents, "CA file", path);
  const auto certificates = certificatesIn(contents.bytes);
  if (certificates.empty()) throw unusable("CA file", path, "holds no PEM certificate");
  return pemOf(certificates);
}

/// Hands OpenSSL the passphrase; never asks on a terminal.
int passphraseOf(char* buffer, int size, int, void* given) {
  const auto& passphrase = *static_cast<const std::string*>(given);
  // A passphrase longer than the buffer is not cut short but answered with 0, like an empty one.
  if (passphrase.empty() || passphrase.size() > static_cast<std::size_t>(size)) return 0;
  std::memcpy(buffer, passphrase.data(), passphrase.size());
  return static_cast<int>(passphrase.size());
}

void loadClient(TlsMaterial& material, const TlsSettings& settings) {
  const fs::path certPath = settings.clientCertFile;
  // Without a key file of its own, the key is looked for in the certificate file.
  const fs::path keyPath =
      settings.clientKeyFile.empty() ? certPath : fs::path(settings.clientKeyFile);
  Contents certText;
  readInto(certText, "client certificate file", certPath);
  auto certificates = certificatesIn(certText.bytes);
  if (certificates.empty())
    throw unusable("client certificate file", certPath, "holds no PEM certificate");

  Contents keyText;
  readInto(keyText, "client key file", keyPath);
  const Bio in = memoryOf(keyText.bytes);
  // The copy gives the callback a non-const object to point at, and it is wiped as soon as the key
  // has been parsed, before the checks that may throw.
  std::string passphrase = settings.clientKeyPassphrase;
  const Key key(PEM_read_bio_PrivateKey(in.get(), nullptr, passphraseOf, &passphrase));
  OPENSSL_cleanse(passphrase.data(), passphrase.size());
  if (!key)
    throw unusable("client key file", keyPath,
                   "holds no PEM private key that can be read (is its passphrase missing or "
                   "wrong?)");
  // The key is compared with the first certificate, so the client's own must come first and its
  // chain after it.
  if (X509_check_private_key(certificates.front().get(), key.get()) != 1)
    throw unusable("client key file", keyPath,
                   "does not match the certificate in " + certPath.string());

  // Filled in only once the pair has matched. The whole chain is kept, not just the first
  // certificate.
  material.clientCertPem = pemOf(certificates);
  material.clientKeyPem = pemOf([&](BIO* out) {
    // The null cipher writes the key unencrypted, so users of the material need no passphrase.
    return PEM_write_bio_PrivateKey(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
}

}  // namespace

TlsMaterial::~TlsMaterial() {
  // OPENSSL_cleanse is not optimised away, as a memset on memory about to be freed may be.
  OPENSSL_cleanse(clientKeyPem.data(), clientKeyPem.size());
}

TlsMaterial loadTlsMaterial(const TlsSettings& settings) {
  TlsMaterial material;
  if (!settings.caFile.empty()) material.caPem = caCertificates(settings.caFile);
  if (!settings.clientCertFile.empty()) {
    loadClient(material, settings);
  } else if (!settings.clientKeyFile.empty()) {
    // A key alone is refused instead of being ignored, since no certificate would be sent with it.
    throw Error(errc::InvalidCall, "a client key file " + settings.clientKeyFile +
                                       " is set without its certificate (ClientCertFile)");
  }
  return material;
}

}  // namespace wctp
