// A POST through libcurl, the HTTP library an application would call, for the black-box suites.
#pragma once

#include <string>
#include <vector>

#include <curl/curl.h>

#include "internal/core/json.h"

namespace navoq::e2e {

struct CurlAnswer {
  long status = 0;  // 0 when the exchange failed
  core::Json body;  // the answer read as JSON
  std::string raw;
};

// POSTs `body` to `url` with "Content-Type: application/json", then `headers` ("Name: value").
// With `chunked` the body goes out chunked instead of with its length.
inline CurlAnswer CurlPost(const std::string& url, const std::string& body,
                           const std::vector<std::string>& headers, bool chunked,
                           long timeout_seconds) {
  CurlAnswer a;
  CURL* c = curl_easy_init();
  curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
  for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
  if (chunked) list = curl_slist_append(list, "Transfer-Encoding: chunked");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  if (!chunked) curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, timeout_seconds);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.raw);
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t size, size_t n, void* s) -> size_t {
        static_cast<std::string*>(s)->append(p, size * n);
        return size * n;
      });
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  a.body = core::ParseJSON(a.raw);
  return a;
}

}  // namespace navoq::e2e
