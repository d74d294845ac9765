#include "download/http/library_scope.h"

#include <curl/curl.h>

namespace quillsum::download {

libraryScope::libraryScope() { curl_global_init(CURL_GLOBAL_DEFAULT); }
libraryScope::~libraryScope() { curl_global_cleanup(); }

}  // namespace quillsum::download
