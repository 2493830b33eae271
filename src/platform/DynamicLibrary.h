// A shared library opened at run time by its SONAME: for the libraries that only some commands
// need, so that the others never pay for loading them (and what they bring) at every start.
#pragma once

#include <memory>
#include <string>

namespace wctp {

class DynamicLibrary {
 public:
  /// Opens soname now (RTLD_NOW, RTLD_LOCAL); loaded() tells whether it could.
  explicit DynamicLibrary(const char* soname);

  bool loaded() const { return handle_ != nullptr; }
  /// Why it could not be loaded.
  const std::string& error() const { return error_; }
  /// Sets function to the library's function called name; false when it has none.
  template <class Function>
  bool bind(const char* name, Function& function) const {
    function = reinterpret_cast<Function>(symbol(name));
    return function != nullptr;
  }

 private:
  void* symbol(const char* name) const;

  struct Close {
    void operator()(void* handle) const;
  };
  std::unique_ptr<void, Close> handle_;
  std::string error_;
};

}  // namespace wctp
