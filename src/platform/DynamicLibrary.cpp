/*
 * Wraps dlopen so that a failed load becomes a stored message instead of an exception, and symbol
 * lookups then give null.
 */
#include "platform/DynamicLibrary.h"

#include <dlfcn.h>

namespace wctp {

DynamicLibrary::DynamicLibrary(const char* soname)
    : handle_(dlopen(soname, RTLD_NOW | RTLD_LOCAL)) {
  if (!handle_) {
    // Read once into a variable, because dlerror clears its message when called.
    const char* why = dlerror();
    error_ = why ? why : "unknown reason";
  }
}

void* DynamicLibrary::symbol(const char* name) const {
  return handle_ ? dlsym(handle_.get(), name) : nullptr;
}

void DynamicLibrary::Close::operator()(void* handle) const {
  dlclose(handle);
}

}  // namespace wctp
