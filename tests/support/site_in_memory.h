// A web site in memory for the update tests: address -> body, 404 for anything else, and a
// count of the requests it answered.
#pragma once

#include <map>
#include <string>

#include "platform/net/http_client.h"

namespace velqa::test {

inline platform::net::HttpResult answerFrom(const std::map<std::string, std::string>& site,
                                            const std::string& url, int* requests) {
  if (requests) ++*requests;
  platform::net::HttpResult r;
  auto it = site.find(url);
  if (it == site.end()) {
    r.status = 404;
    r.error = "HTTP status 404";
    return r;
  }
  r.ok = true;
  r.status = 200;
  r.body = it->second;
  return r;
}

}  // namespace velqa::test
