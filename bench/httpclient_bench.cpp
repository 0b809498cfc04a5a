// Cost of one small request against a loopback server: the client's pool of handles against
// a fresh libcurl handle per call (no connection reuse) and against fresh handles sharing one
// connection cache through a share object.

#include <array>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "lib/httpclient/client.hpp"
#include "testutil/fake_http.hpp"

namespace httpclient {
namespace {

testutil::FakeHttp& server() {
  static testutil::FakeHttp fake(200, R"({"status":"success","data":[]})");
  return fake;
}

void pooled(benchmark::State& state) {
  static Client client;
  Request req;
  req.url = server().url() + "/api/v1/label/job/values";
  for (auto _ : state) {
    auto got = client.Do({}, req);
    if (!got) state.SkipWithError(got.error().text.c_str());
  }
}
BENCHMARK(pooled)->Threads(1)->Threads(2)->UseRealTime();

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// One transfer on a fresh easy and multi handle, as a client without a pool would make it.
void freshTransfer(const std::string& url, CURLSH* share) {
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
  if (share != nullptr) curl_easy_setopt(easy, CURLOPT_SHARE, share);
  curl_multi_add_handle(multi, easy);
  for (int running = 1; running > 0;) {
    curl_multi_perform(multi, &running);
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
}

void freshHandles(benchmark::State& state) {
  const std::string url = server().url() + "/api/v1/label/job/values";
  for (auto _ : state) freshTransfer(url, nullptr);
}
BENCHMARK(freshHandles)->UseRealTime();

std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

void sharedConnectionCache(benchmark::State& state) {
  CURLSH* share = curl_share_init();
  curl_share_setopt(
      share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data d, curl_lock_access, void*) {
        locks[static_cast<std::size_t>(d)].lock();
      });
  curl_share_setopt(
      share, CURLSHOPT_UNLOCKFUNC,
      +[](CURL*, curl_lock_data d, void*) { locks[static_cast<std::size_t>(d)].unlock(); });
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  const std::string url = server().url() + "/api/v1/label/job/values";
  for (auto _ : state) freshTransfer(url, share);
  curl_share_cleanup(share);
}
BENCHMARK(sharedConnectionCache)->UseRealTime();

}  // namespace
}  // namespace httpclient

BENCHMARK_MAIN();
