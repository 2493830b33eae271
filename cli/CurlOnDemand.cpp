// The program's libcurl, opened at its first call rather than at every start: loading libcurl and
// the thirty libraries it brings costs a command some milliseconds, and most commands (outbox
// add, list, show, --help) never make a transfer. Each function the library calls is defined
// here and forwards to libcurl's own; the link then leaves libcurl out of the program's needs.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#ifndef WCTP_CURL_SONAME
#define WCTP_CURL_SONAME "libcurl.so.4"
#endif

namespace {

/// A missing libcurl ends the program as the loader would have ended it at its start.
constexpr int NoLibrary = 127;

struct CurlFunctions {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_version_info) version_info = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_setopt) multi_setopt = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_socket_action) multi_socket_action = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_strerror) multi_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_strerror) url_strerror = nullptr;

  // Every function bound, or the program ends with the reason: without libcurl no command that
  // reaches this can do its work, and each caller expects a real function behind its call.
  // The library stays open for the program's life, as a linked one would.
  CurlFunctions() : library_(dlopen(WCTP_CURL_SONAME, RTLD_LAZY | RTLD_LOCAL)) {
    if (!library_) fail(dlerror());
    need("curl_global_init", global_init);
    need("curl_version_info", version_info);
    need("curl_free", free);
    need("curl_easy_init", easy_init);
    need("curl_easy_cleanup", easy_cleanup);
    need("curl_easy_reset", easy_reset);
    need("curl_easy_setopt", easy_setopt);
    need("curl_easy_getinfo", easy_getinfo);
    need("curl_easy_strerror", easy_strerror);
    need("curl_multi_init", multi_init);
    need("curl_multi_cleanup", multi_cleanup);
    need("curl_multi_setopt", multi_setopt);
    need("curl_multi_add_handle", multi_add_handle);
    need("curl_multi_remove_handle", multi_remove_handle);
    need("curl_multi_socket_action", multi_socket_action);
    need("curl_multi_info_read", multi_info_read);
    need("curl_multi_strerror", multi_strerror);
    need("curl_slist_append", slist_append);
    need("curl_slist_free_all", slist_free_all);
    need("curl_url", url);
    need("curl_url_cleanup", url_cleanup);
    need("curl_url_get", url_get);
    need("curl_url_set", url_set);
    need("curl_url_strerror", url_strerror);
  }

 private:
  template <class Function>
  void need(const char* name, Function& function) {
    function = reinterpret_cast<Function>(dlsym(library_, name));
    if (!function) fail(dlerror());
  }

  [[noreturn]] static void fail(const char* why) {
    std::fprintf(stderr, "wctp: %s could not be loaded: %s\n", WCTP_CURL_SONAME,
                 why ? why : "unknown reason");
    std::exit(NoLibrary);
  }

  void* library_;
};

const CurlFunctions& curl() {
  // Opened once, by whichever thread calls first.
  static const CurlFunctions functions;
  return functions;
}

// The option's value as curl reads it: its type follows from the option's number range.
enum class Argument { Long, Pointer, Function, Offset };

Argument argumentOf(long option) {
  if (option < CURLOPTTYPE_OBJECTPOINT) return Argument::Long;
  if (option < CURLOPTTYPE_FUNCTIONPOINT) return Argument::Pointer;
  if (option < CURLOPTTYPE_OFF_T) return Argument::Function;
  if (option < CURLOPTTYPE_BLOB) return Argument::Offset;
  return Argument::Pointer;
}

using AnyFunction = void (*)();

template <class Handle, class Option, class Setopt>
auto forwardOption(Setopt setopt, Handle* handle, Option option, va_list values) {
  switch (argumentOf(static_cast<long>(option))) {
    case Argument::Long:
      return setopt(handle, option, va_arg(values, long));
    case Argument::Function:
      return setopt(handle, option, va_arg(values, AnyFunction));
    case Argument::Offset:
      return setopt(handle, option, va_arg(values, curl_off_t));
    case Argument::Pointer:
      break;
  }
  return setopt(handle, option, va_arg(values, void*));
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  return curl().global_init(flags);
}

curl_version_info_data* curl_version_info(CURLversion version) {
  return curl().version_info(version);
}

void curl_free(void* p) {
  curl().free(p);
}

CURL* curl_easy_init() {
  return curl().easy_init();
}

void curl_easy_cleanup(CURL* easy) {
  curl().easy_cleanup(easy);
}

void curl_easy_reset(CURL* easy) {
  curl().easy_reset(easy);
}

CURLcode curl_easy_setopt(CURL* easy, CURLoption option, ...) {
  va_list values;
  va_start(values, option);
  const CURLcode result = forwardOption(curl().easy_setopt, easy, option, values);
  va_end(values);
  return result;
}

CURLcode curl_easy_getinfo(CURL* easy, CURLINFO info, ...) {
  // Every piece of information is written through a pointer.
  va_list values;
  va_start(values, info);
  void* const result = va_arg(values, void*);
  va_end(values);
  return curl().easy_getinfo(easy, info, result);
}

const char* curl_easy_strerror(CURLcode code) {
  return curl().easy_strerror(code);
}

CURLM* curl_multi_init() {
  return curl().multi_init();
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  return curl().multi_cleanup(multi);
}

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  va_list values;
  va_start(values, option);
  const CURLMcode result = forwardOption(curl().multi_setopt, multi, option, values);
  va_end(values);
  return result;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* easy) {
  return curl().multi_add_handle(multi, easy);
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* easy) {
  return curl().multi_remove_handle(multi, easy);
}

CURLMcode curl_multi_socket_action(CURLM* multi, curl_socket_t socket, int mask, int* running) {
  return curl().multi_socket_action(multi, socket, mask, running);
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) {
  return curl().multi_info_read(multi, queued);
}

const char* curl_multi_strerror(CURLMcode code) {
  return curl().multi_strerror(code);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  return curl().slist_append(list, text);
}

void curl_slist_free_all(curl_slist* list) {
  curl().slist_free_all(list);
}

CURLU* curl_url() {
  return curl().url();
}

void curl_url_cleanup(CURLU* url) {
  curl().url_cleanup(url);
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** text, unsigned int flags) {
  return curl().url_get(url, part, text, flags);
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* text, unsigned int flags) {
  return curl().url_set(url, part, text, flags);
}

const char* curl_url_strerror(CURLUcode code) {
  return curl().url_strerror(code);
}

}  // extern "C"
