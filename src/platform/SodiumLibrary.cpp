/*
 * Opens libsodium at run time and hands out one table of its functions. The first call of get
 * builds LoadedSodium, which loads the library, binds each name and runs sodium_init; a failure at
 * any step throws and leaves nothing behind.
 */
#include "platform/SodiumLibrary.h"

#include <string>

#include "platform/DynamicLibrary.h"
#include "wctp/Types.h"

#ifndef WCTP_SODIUM_SONAME
#define WCTP_SODIUM_SONAME "libsodium.so"
#endif

namespace wctp {

namespace {

Error unusable(const std::string& why) {
  return Error(errc::NotSupportedAtRunTime, "libsodium (" WCTP_SODIUM_SONAME ") " + why);
}

// The pointer's type comes from the table's field, so name must be the function that field was
// declared from.
template <class Function>
void bind(const DynamicLibrary& library, const char* name, Function& function) {
  if (!library.bind(name, function)) throw unusable(std::string("lacks ") + name);
}

/// The open library and its functions, kept for the rest of the process.
struct LoadedSodium {
  LoadedSodium() : library(WCTP_SODIUM_SONAME) {
    if (!library.loaded()) throw unusable("cannot be loaded: " + library.error());
    decltype(&::sodium_init) init = nullptr;
    bind(library, "sodium_init", init);
    bind(library, "crypto_secretbox_keygen", functions.secretboxKeygen);
    bind(library, "crypto_secretbox_easy", functions.secretboxEasy);
    bind(library, "crypto_secretbox_open_easy", functions.secretboxOpenEasy);
    bind(library, "randombytes_buf", functions.randomBytes);
    bind(library, "sodium_bin2base64", functions.bin2base64);
    bind(library, "sodium_base642bin", functions.base642bin);
    bind(library, "sodium_version_string", functions.versionString);
    bind(library, "crypto_pwhash_str", functions.pwhashStr);
    bind(library, "crypto_pwhash_str_verify", functions.pwhashStrVerify);
    bind(library, "crypto_generichash", functions.genericHash);
    // sodium_init returns 0 on success and 1 when it has already run; just a negative result is a
    // failure.
    if (init() < 0) throw unusable("cannot be initialised");
  }

  // Must live as long as functions, whose pointers lead into the loaded library.
  DynamicLibrary library;
  SodiumLibrary functions;
};

}  // namespace

const SodiumLibrary& SodiumLibrary::get() {
  // A failed first attempt leaves the static uninitialised, so the next call tries again.
  static const LoadedSodium loaded;
  return loaded.functions;
}

}  // namespace wctp
