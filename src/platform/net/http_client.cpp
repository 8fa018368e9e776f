/*
 * Runs one blocking GET on a curl handle of its own and gathers the body in the result. While
 * curl_easy_perform() runs, libcurl calls onData() with the received bytes and onProgress() at
 * intervals, and both reach the request's state through one Transfer on the caller's stack. Either
 * can end the transfer; the request then fails like any other curl error, with an empty body.
 */
#include "platform/net/http_client.h"

#include <curl/curl.h>

#include <mutex>

namespace velqa::platform::net {

namespace {

struct Transfer {
  std::string* body;
  std::size_t maxBytes;
  bool tooLarge = false;
  const std::atomic<bool>* stop;
};

std::size_t onData(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Checked before appending, so the body never passes the cap: with a cap of 10 and 8 bytes held,
  // a chunk of 3 is refused whole. Returning less than was offered makes curl stop.
  if (t->body->size() + n > t->maxBytes) {
    t->tooLarge = true;
    return 0;
  }
  t->body->append(data, n);
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A non-zero return makes curl abort; without a stop flag the transfer just runs on.
  return t->stop && t->stop->load() ? 1 : 0;
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

HttpResult httpGet(const std::string& url, const HttpOptions& options) {
  HttpResult r;
  if (url.rfind("https://", 0) != 0) {
    r.error = "only https addresses are fetched";
    return r;
  }
  globalInit();
  CURL* curl = curl_easy_init();
  if (!curl) {
    r.error = "cannot start a transfer";
    return r;
  }
  Transfer t{&r.body, options.maxBytes, false, options.stop};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 3L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.caFile.c_str());
  // Keeps curl from using signals for its time-outs, which would be unsafe with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, options.connectTimeoutMs);
  if (options.timeoutMs > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options.timeoutMs);
  // A stalled transfer ends: under 1 byte/s for 30 s.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, 30L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  // curl calls onProgress() only when this is off.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  // Bypass every cache between us and the origin.
  curl_slist* headers = curl_slist_append(nullptr, "Cache-Control: no-cache");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  const CURLcode rc = curl_easy_perform(curl);
  // Must be read before the cleanup frees the handle.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    // The size cap reaches us as a plain write error, so the flag is tested first to give the real
    // reason.
    r.error = t.tooLarge ? "response too large" : (errbuf[0] ? errbuf : curl_easy_strerror(rc));
    r.body.clear();
    return r;
  }
  if (r.status < 200 || r.status >= 300) {
    r.error = "HTTP status " + std::to_string(r.status);
    r.body.clear();
    return r;
  }
  r.ok = true;
  return r;
}

}  // namespace velqa::platform::net
