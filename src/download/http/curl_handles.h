#pragma once

#include <curl/curl.h>

#include <memory>

namespace quillsum::download {

// The owners of libcurl's handles; nobody else frees them.
struct curlEasyCleanup {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
using curlEasy = std::unique_ptr<CURL, curlEasyCleanup>;

struct curlMultiCleanup {
  void operator()(CURLM* h) const noexcept { curl_multi_cleanup(h); }
};
using curlMulti = std::unique_ptr<CURLM, curlMultiCleanup>;

struct curlSlistCleanup {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using curlSlist = std::unique_ptr<curl_slist, curlSlistCleanup>;

}  // namespace quillsum::download
