#!/usr/bin/env bash
# Checks that each C library stays in its layer, so that it can be upgraded
# or swapped by changing one folder:
#   Connector/C  only in src/database/mysql/ (its headers, MYSQL* types,
#                mysql_* calls, its constants)
#   libcurl      only in src/download/http/ (<curl/...>, CURL* types and
#                constants, curl_* calls)
#   OpenSSL      only in src/download/digest/; besides, in three places
#                that must not share the program's code: src/stand_in/ (a
#                separate server with its own TLS and its own signature
#                check), src/testing/ (digests computed apart from the code
#                under test, the TLS probe) and bench/ (the library's own
#                rate as the reference)
# and that only the layers' CMake files link the first two.
# Every C++ file under src/, tests/, bench/ and fuzz/ is read; a file that
# breaks a rule is reported as file:line with the line.
#
# Usage: scripts/check-layers.sh          check; status 1 on any offence
#        scripts/check-layers.sh --list   every file naming each library,
#                                         wherever it is (for counting)
set -euo pipefail
cd "$(dirname "$0")/.."

mysqlPattern='#\s*include\s*<(mysql(\.h|/)|errmsg\.h|mysqld_error\.h|ma_\w+\.h)'
mysqlPattern+='|\bMYSQL(_(STMT|RES|ROW|BIND|FIELD|TIME|TYPE_\w+|OPT_\w+|NO_DATA'
mysqlPattern+='|DATA_TRUNCATED|SET_CHARSET_\w+|PROTOCOL_\w+|WAIT_\w+'
mysqlPattern+='|REPORT_DATA_TRUNCATION|READ_DEFAULT_\w+|INIT_COMMAND))?\b'
mysqlPattern+='|\bmysql_\w+\s*\(|\bmy_(bool|ulonglong)\b|\bSTMT_ATTR_\w+'
mysqlPattern+='|\bUNSIGNED_FLAG\b|\bCR_(MIN|MAX)_ERROR\b|\bCLIENT_MULTI_\w+'
curlPattern='#\s*include\s*<curl/|\bCURL\w*|\bcurl_(?!handles\b)\w+'
sslPattern='#\s*include\s*<openssl/|\b(EVP|SSL|OPENSSL|BIO|X509|PEM|RAND)_\w+'
sslPattern+='|\bSSL\s*\*|\bTLS_(client|server)_method\b'

mapfile -t files < <(find src tests bench fuzz -type f \
  \( -name '*.cc' -o -name '*.h' \) | LC_ALL=C sort)

if [[ ${1:-} == --list ]]; then
  for kind in mysql curl ssl; do
    pattern=${kind}Pattern
    grep -lP "${!pattern}" "${files[@]}" | sed "s/^/$kind /" || true
  done
  exit 0
fi

status=0
# offenders <what> <pattern> <allowed path regex>
offenders() {
  local found
  found=$(grep -nP "$2" "${files[@]}" | grep -vE "$3" || true)
  if [[ -n $found ]]; then
    echo "check-layers: $1:" >&2
    echo "$found" >&2
    status=1
  fi
}
offenders "Connector/C outside src/database/mysql/" "$mysqlPattern" \
  '^src/database/mysql/'
offenders "libcurl outside src/download/http/" "$curlPattern" \
  '^src/download/http/'
offenders "OpenSSL outside src/download/digest/, src/stand_in/, src/testing/, bench/" \
  "$sslPattern" "^(src/download/digest/|src/stand_in/|src/testing/|bench/)"

links=$(grep -nE 'PkgConfig::MARIADB|CURL::libcurl' \
  CMakeLists.txt $(find src tests bench fuzz -name CMakeLists.txt) |
  grep -vE '^src/database/mysql/CMakeLists.txt:.*PkgConfig::MARIADB|^src/download/http/CMakeLists.txt:.*CURL::libcurl|^CMakeLists.txt:' ||
  true)
if [[ -n $links ]]; then
  echo "check-layers: a C library linked outside its layer:" >&2
  echo "$links" >&2
  status=1
fi

if ((status == 0)); then
  echo "check-layers: every C library is in its layer (${#files[@]} files)"
fi
exit $status
