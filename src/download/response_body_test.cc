#include "download/response_body.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "download/downloader.h"
#include "download/endpoints.h"
#include "download/http/client.h"
#include "download/test_support.h"

namespace quillsum::download {
namespace {

// The same function reads Content-Type and Content-Disposition, so a bare word such as "inline" is
// accepted beside the type/subtype form. Parameter names are compared without regard to case:
// Charset=a and charset=b count as a repeat although their values differ. A semicolon inside
// quotes does not end a parameter.
TEST(mediaType, table) {
  struct testCase {
    std::string_view input, want;
  };
  const testCase cases[] = {
      {"", ""},
      {"application/json", "application/json"},
      {"Application/JSON; charset=UTF-8", "application/json"},
      {"  application/json  ", "application/json"},
      {"application/json;", "application/json"},
      {"application/json; charset", "application/json"},
      {"application/json; charset=", "application/json"},
      {"text/plain; a=\"unterminated", "text/plain"},
      {"application/json; charset=utf-8; charset=utf-8", ""},
      {"application/json; Charset=a; charset=b", ""},
      {"application/json; a=1; b=\"x;y\"", "application/json"},
      {"application/", ""},
      {"/json", ""},
      {"application/json/x", ""},
      {"application json", ""},
      {"attachment", "attachment"},
      {"Attachment; filename=\"a;b.bin\"", "attachment"},
      {"attachment; filename=a.bin; filename=b.bin", ""},
      {"inline", "inline"},
      {"attachment filename=a", ""},
  };
  for (const testCase& tc : cases) {
    // Names the row in a failure message; EXPECT_EQ lets the remaining rows run after a mismatch.
    SCOPED_TRACE(tc.input);
    EXPECT_EQ(mediaType(tc.input), tc.want);
  }
}

// A JSON text literal with the bytes kept as they are (invalid UTF-8
// included), for manifest bodies.
std::string rawJSON(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Headers and bodies of whole-file replies, and what a download makes of
// them: the content (the bytes the stream yields) or the error.
TEST(downloadResponseBody, classification) {
  struct testCase {
    std::string_view name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string wantError;  // empty: the body is content
  };
  const auto json = [](std::string_view ct = "application/json") {
    return std::vector<std::pair<std::string, std::string>>{
        {"Content-Type", std::string(ct)}};
  };
  const std::string envelope500 = R"({"code":500,"message":"服务繁忙"})";
  const std::string err500 = "平台下载业务错误 code=500 message=\"服务繁忙\"";
  // Envelopes padded with blanks to an exact size.
  const auto padded = [&](std::size_t size) {
    std::string s = envelope500;
    // The blanks go in right after the opening brace, where JSON allows them, so the envelope
    // stays valid at any size. The size must not be less than the envelope's own, since the
    // subtraction is unsigned. padded(65536) sits exactly on the 64 KiB limit and padded(65537) is
    // the first size refused.
    s.insert(1, size - s.size(), ' ');
    return s;
  };
  // Taken together the rows fix the rule for an error: a JSON type without attachment, one object
  // with nothing but blanks around it, a text message, and a code that is a non-zero number or a
  // text other than "" and "0". A numeric 0.0 therefore means content while the text "0.0" is an
  // error. The error repeats a numeric code as it was written, as in -12.50e+3.
  const testCase cases[] = {
      {"octet-stream is content even when it looks like an envelope",
       json("application/octet-stream"), envelope500, ""},
      {"no Content-Type is content", {}, envelope500, ""},
      {"json with attachment is content",
       {{"Content-Type", "application/json; charset=utf-8"},
        {"Content-Disposition", "attachment; filename=fw.json"}},
       envelope500,
       ""},
      {"disposition in capitals is still attachment",
       {{"Content-Type", "application/json"},
        {"Content-Disposition", "ATTACHMENT"}},
       envelope500,
       ""},
      {"inline disposition is examined",
       {{"Content-Type", "application/json"},
        {"Content-Disposition", "inline"}},
       envelope500,
       err500},
      {"a repeated disposition parameter is no attachment",
       {{"Content-Type", "application/json"},
        {"Content-Disposition", "attachment; filename=a; filename=b"}},
       envelope500,
       err500},
      {"json in capitals with charset", json("Application/JSON; charset=UTF-8"),
       envelope500, err500},
      {"json+suffix is not json", json("application/problem+json"), envelope500,
       ""},
      {"code text 0", json(), R"({"code":"0","message":"ok"})", ""},
      {"code number 0.0", json(), R"({"code":0.0,"message":"ok"})", ""},
      {"code -0", json(), R"({"code":-0,"message":"ok"})", ""},
      {"code 0e3", json(), R"({"code":0e3,"message":"ok"})", ""},
      {"code -0.0e-5", json(), R"({"code":-0.0e-5,"message":"ok"})", ""},
      {"code text 0.0 is an error", json(), R"({"code":"0.0","message":"m"})",
       "平台下载业务错误 code=0.0 message=\"m\""},
      {"code number as written", json(), R"({"code":-12.50e+3,"message":"m"})",
       "平台下载业务错误 code=-12.50e+3 message=\"m\""},
      {"code text decoded", json(), R"({"code":"E\u0031","message":"m"})",
       "平台下载业务错误 code=E1 message=\"m\""},
      {"code null", json(), R"({"code":null,"message":"m"})", ""},
      {"code empty text", json(), R"({"code":"","message":"m"})", ""},
      {"code true", json(), R"({"code":true,"message":"m"})", ""},
      {"code object", json(), R"({"code":{"a":1},"message":"m"})", ""},
      {"code absent", json(), R"({"message":"m"})", ""},
      {"message absent", json(), R"({"code":500})", ""},
      {"message null", json(), R"({"code":500,"message":null})", ""},
      {"message a number", json(), R"({"code":500,"message":5})", ""},
      {"array", json(), R"([{"code":500,"message":"m"}])", ""},
      {"not JSON", json(), "hello", ""},
      {"trailing garbage", json(), envelope500 + " x", ""},
      {"trailing blanks", json(), " \n" + envelope500 + " \r\n\t", err500},
      {"a vertical tab is no JSON blank", json(), envelope500 + "\v", ""},
      {"later duplicate wins (to content)", json(),
       R"({"code":500,"code":0,"message":"m"})", ""},
      {"later duplicate wins (to error)", json(),
       R"({"code":0,"message":null,"code":"E2","message":"m"})",
       "平台下载业务错误 code=E2 message=\"m\""},
      {"member names match without regard to case", json(),
       R"({"CODE":500,"Message":"m"})",
       "平台下载业务错误 code=500 message=\"m\""},
      {"the last of differently cased duplicates wins", json(),
       R"({"code":500,"Code":0,"message":"m"})", ""},
      {"message escapes and invalid UTF-8", json(),
       "{\"code\":7,\"message\":" + rawJSON("a\n\xff") + "}",
       "平台下载业务错误 code=7 message=\"a\\n\ufffd\""},
      {"lone surrogate in message", json(), R"({"code":7,"message":"\ud800x"})",
       "平台下载业务错误 code=7 message=\"\ufffdx\""},
      {"lone low surrogate in message", json(),
       R"({"code":7,"message":"\ude00x"})",
       "平台下载业务错误 code=7 message=\"\ufffdx\""},
      {"exactly 64 KiB is examined", json(), padded(65536), err500},
      {"one byte more is refused", json(), padded(65537),
       "无附件标记的下载 JSON 响应超过 64 KiB，无法确认是文件还是业务错误"},
      {"large content of another type passes unread",
       json("application/octet-stream"), std::string(200000, 'x'), ""},
  };
  std::vector<std::string> files;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::string headers = "[";
    for (const auto& [k, v] : cases[i].headers) {
      // A size above 1 means a pair already follows the opening bracket, so the comma goes before
      // the second and later pairs. A reply without headers gives "[]".
      if (headers.size() > 1) headers += ",";
      headers += fmt::format("[{},{}]", test::json(k), test::json(v));
    }
    headers += "]";
    // The entry's real content is "x", which no row expects, so a reply served from the file
    // instead of the fault fails the comparison. Doubled braces are fmt's way to write one literal
    // brace.
    files.push_back(test::fileEntry(
        fmt::format("f{}", i), test::textContent("x"), 1024, "",
        fmt::format(
            R"("faults":[{{"endpoint":"whole","headers":{},"body":{}}}])",
            headers, rawJSON(cases[i].body))));
  }
  auto srv = test::startStandIn(test::manifestOf(files));
  // startStandIn returns null when the server does not start, and the next line dereferences srv.
  ASSERT_TRUE(srv);
  const downloader d = test::downloaderFor(srv->url(), srv->options());

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const testCase& tc = cases[i];
    SCOPED_TRACE(tc.name);
    auto r = d.post(context(), wholeFileEndpoint.path,
                    fileRequest{.BucketName = "b",
                                .StorageZone = "z",
                                .FilePath = "/fw",
                                .FileName = fmt::format("f{}", i)});
    ASSERT_TRUE(r.has_value()) << r.error().text();
    // The stream may point into the response, so r has to outlive it; being declared later, the
    // stream is destroyed first.
    auto stream = downloadResponseBody(*r);
    if (!tc.wantError.empty()) {
      // An ASSERT returns from the test function, so a failure here ends the whole table, not just
      // this row.
      ASSERT_FALSE(stream.has_value());
      EXPECT_EQ(stream.error().text(), tc.wantError);
      continue;
    }
    ASSERT_TRUE(stream.has_value()) << stream.error().text();
    std::string got;
    char buf[4096];
    for (;;) {
      // A read may fill less than the buffer, so *n bytes are appended, not 4096. The 200000-byte
      // row needs at least 49 reads before the one that returns 0.
      auto n = stream->read(buf);
      ASSERT_TRUE(n.has_value()) << n.error().text();
      if (*n == 0) break;
      got.append(buf, *n);
    }
    // For a JSON row that turned out to be content, this also shows that the bytes examined for an
    // envelope are still delivered, in order and once.
    EXPECT_EQ(got, tc.body);
  }
}

}  // namespace
}  // namespace quillsum::download
