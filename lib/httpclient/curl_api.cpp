/*
 * Opens libcurl at run time and fills a CurlApi table with its entry points, looking each one up
 * by name. load stops at the first symbol it cannot find and leaves loaded false, with that
 * symbol's name in error. loaded is set only when every symbol resolves and curl_global_init
 * succeeds. curl() builds the table once in a function-local static, so every caller shares that
 * one result, whether loading succeeded or failed.
 */
#include "lib/httpclient/curl_api.hpp"

#include <dlfcn.h>

namespace httpclient {
namespace {

// On success casts the raw symbol to the member's own pointer type F; on a miss leaves fn
// untouched and names the symbol in error.
template <class F>
bool resolve(void* lib, const char* name, F& fn, std::string& error) {
  void* sym = dlsym(lib, name);
  if (sym == nullptr) {
    error = std::string("libcurl: missing ") + name;
    return false;
  }
  fn = reinterpret_cast<F>(sym);
  return true;
}

CurlApi load() {
  CurlApi api;
  // RTLD_NOW binds all of libcurl's references at open, so an unresolvable dependency fails here
  // rather than mid-request.
  void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    // dlerror can return null, hence the fallback text.
    const char* why = dlerror();
    api.error = std::string("libcurl: ") + (why != nullptr ? why : "cannot be loaded");
    return api;
  }
  std::string& e = api.error;
  // && short-circuits, so lookup stops at the first missing name and e holds only that name;
  // pointers resolved before it stay set.
  const bool ok = resolve(lib, "curl_global_init", api.global_init, e) &&
                  resolve(lib, "curl_easy_init", api.easy_init, e) &&
                  resolve(lib, "curl_easy_cleanup", api.easy_cleanup, e) &&
                  resolve(lib, "curl_easy_reset", api.easy_reset, e) &&
                  resolve(lib, "curl_easy_setopt", api.easy_setopt, e) &&
                  resolve(lib, "curl_easy_getinfo", api.easy_getinfo, e) &&
                  resolve(lib, "curl_easy_strerror", api.easy_strerror, e) &&
                  resolve(lib, "curl_multi_init", api.multi_init, e) &&
                  resolve(lib, "curl_multi_cleanup", api.multi_cleanup, e) &&
                  resolve(lib, "curl_multi_add_handle", api.multi_add_handle, e) &&
                  resolve(lib, "curl_multi_remove_handle", api.multi_remove_handle, e) &&
                  resolve(lib, "curl_multi_perform", api.multi_perform, e) &&
                  resolve(lib, "curl_multi_poll", api.multi_poll, e) &&
                  resolve(lib, "curl_multi_wakeup", api.multi_wakeup, e) &&
                  resolve(lib, "curl_multi_info_read", api.multi_info_read, e) &&
                  resolve(lib, "curl_multi_strerror", api.multi_strerror, e) &&
                  resolve(lib, "curl_multi_setopt", api.multi_setopt, e) &&
                  resolve(lib, "curl_multi_socket_action", api.multi_socket_action, e) &&
                  resolve(lib, "curl_share_init", api.share_init, e) &&
                  resolve(lib, "curl_share_cleanup", api.share_cleanup, e) &&
                  resolve(lib, "curl_share_setopt", api.share_setopt, e) &&
                  resolve(lib, "curl_slist_append", api.slist_append, e) &&
                  resolve(lib, "curl_slist_free_all", api.slist_free_all, e);
  if (!ok) return api;
  // Runs only once every pointer has resolved; a nonzero CURLcode is reported by number.
  if (const CURLcode rc = api.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    api.error = "libcurl: global initialisation failed (code " + std::to_string(rc) + ")";
    return api;
  }
  api.loaded = true;
  return api;
}

}  // namespace

const CurlApi& curl() {
  // Initialised once even under concurrent first calls; a failed load is never retried.
  static const CurlApi api = load();  // the library stays loaded for the life of the process
  return api;
}

}  // namespace httpclient
