#pragma once
// libcurl's functions, loaded on first use by the HTTP clients that stand on
// it (http_client.cpp and the vault's guarded fetch) and the desktop's check
// of an address; only they include this.

#include <curl/curl.h>

namespace kelm::http {

struct CurlAPI {
  CURLcode (*global_init)(long);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  void (*easy_cleanup)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU*);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned int);
  void (*free)(void*);
  bool ok = false;
};

// The library, loaded and initialised once; ok false when it is missing.
const CurlAPI& curl();

}  // namespace kelm::http
