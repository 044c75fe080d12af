#pragma once
// Owners of libcurl's handles, for the files of net/ that call libcurl. An
// easy handle added to a multi handle is removed again by a `MultiMember`,
// declared after both so that it goes first.

#include <curl/curl.h>

#include <memory>

namespace zarn::net {

struct EasyCleanup {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiCleanup {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistCleanup {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlCleanup {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* s) const { curl_free(s); }
};

using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
using MultiHandle = std::unique_ptr<CURLM, MultiCleanup>;
using HeaderList = std::unique_ptr<curl_slist, SlistCleanup>;
using UrlHandle = std::unique_ptr<CURLU, UrlCleanup>;
using CurlText = std::unique_ptr<char, CurlFree>;  // a string libcurl allocated

// An easy handle's membership of a multi handle: added on construction,
// removed on destruction (both handles must outlive it).
class MultiMember {
 public:
  MultiMember(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) { curl_multi_add_handle(multi_, easy_); }
  ~MultiMember() { curl_multi_remove_handle(multi_, easy_); }
  MultiMember(const MultiMember&) = delete;
  MultiMember& operator=(const MultiMember&) = delete;

 private:
  CURLM* multi_;
  CURL* easy_;
};

// Appends one header line; the list stays owned (and unchanged) when the
// append fails, so a caller may go on without that line or stop.
inline bool AppendHeader(HeaderList& list, const char* line) {
  curl_slist* grown = curl_slist_append(list.get(), line);
  if (!grown) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

}  // namespace zarn::net
