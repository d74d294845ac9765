// The failure kinds against the failures themselves: real replies of the
// stand-in, real connections refused, a real TLS handshake and a real proxy
// refusing us, through the real libcurl. No case looks at an error's text.
#include "download/failure_kinds.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include "download/downloader.h"
#include "download/endpoints.h"
#include "download/test_support.h"
#include "testing/daemon.h"
#include "testing/refusing_proxy.h"

namespace quillsum::download {
namespace {

using namespace std::chrono_literals;
using test::fileEntry;
using test::manifestOf;
using test::row;
using test::textContent;

constexpr std::string_view wholePath = wholeFileEndpoint.path;

struct wantedKind {
  failureKind kind;
  bool systemic;
  std::string endpoint{};
  int httpStatus = 0;
  std::string businessCode{};
};

void expectKind(const result<hashes>& got, const wantedKind& want) {
  ASSERT_FALSE(got.has_value());
  const failureInfo* f = got.error().failure();
  ASSERT_NE(f, nullptr) << got.error().text();
  EXPECT_EQ(failureKindName(f->kind), failureKindName(want.kind))
      << got.error().text();
  EXPECT_EQ(f->systemic, want.systemic) << got.error().text();
  EXPECT_EQ(f->endpoint, want.endpoint) << got.error().text();
  EXPECT_EQ(f->httpStatus, want.httpStatus) << got.error().text();
  EXPECT_EQ(f->businessCode, want.businessCode) << got.error().text();
}

// What the platform answers: statuses and business codes however written.
TEST(failureKinds, platformReplies) {
  const std::string meta = std::string(metadataEndpoint.path);
  const std::string whole = std::string(wholePath);
  const struct {
    const char* name;
    std::string faults;
    wantedKind want;
  } cases[] = {
      {"401", R"([{"endpoint":"whole","status":401}])",
       {failureKind::authentication, true, "", 401}},
      {"403 on the metadata", R"([{"endpoint":"metadata","status":403}])",
       {failureKind::authentication, true, "", 403}},
      {"502", R"([{"endpoint":"whole","status":502}])",
       {failureKind::gateway, true, whole, 502}},
      {"503 on the metadata", R"([{"endpoint":"metadata","status":503}])",
       {failureKind::gateway, true, meta, 503}},
      {"504", R"([{"endpoint":"whole","status":504}])",
       {failureKind::gateway, true, whole, 504}},
      {"500", R"([{"endpoint":"whole","status":500}])",
       {failureKind::httpStatus, false, "", 500}},
      {"404", R"([{"endpoint":"whole","status":404}])",
       {failureKind::httpStatus, false, "", 404}},
      {"metadata code 401, a number",
       R"([{"endpoint":"metadata","body":"{\"code\":401,\"message\":\"x\"}"}])",
       {failureKind::authentication, true, "", 0, "401"}},
      {"metadata code 401, a text",
       R"([{"endpoint":"metadata","body":"{\"code\":\"401\",\"message\":\"x\"}"}])",
       {failureKind::authentication, true, "", 0, "401"}},
      {"metadata code 403, a text",
       R"([{"endpoint":"metadata","body":"{\"code\":\"403\"}"}])",
       {failureKind::authentication, true, "", 0, "403"}},
      {"metadata code 500",
       R"([{"endpoint":"metadata","body":"{\"code\":500,\"message\":\"x\"}"}])",
       {failureKind::business, false, meta, 0, "500"}},
      {"download code 500 whose message names 401",
       R"([{"endpoint":"whole","body":"{\"code\":500,\"message\":\"平台下载业务错误 code=401\"}"}])",
       {failureKind::business, false, "", 0, "500"}},
      {"download code 401, a text",
       R"([{"endpoint":"whole","body":"{\"code\":\"401\",\"message\":\"no\"}"}])",
       {failureKind::authentication, true, "", 0, "401"}},
      {"metadata that is not JSON",
       R"([{"endpoint":"metadata","body":"not json"}])",
       {failureKind::reply, false}},
      {"a body one byte short",
       R"([{"endpoint":"whole","length_delta":-1}])",
       {failureKind::content, false}},
      {"a body cut off", R"([{"endpoint":"whole","cut_after":3}])",
       {failureKind::content, false}},
  };
  std::vector<std::string> files;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    files.push_back(fileEntry(fmt::format("f{}", i), textContent("0123456789"),
                              64, "",
                              fmt::format(R"("faults":{})", cases[i].faults)));
  }
  auto srv = test::startStandIn(manifestOf(files));
  ASSERT_TRUE(srv);
  const downloader d = test::downloaderFor(srv->url(), srv->options());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    expectKind(d.hashOnce(context(), row(fmt::format("f{}", i))),
               cases[i].want);
  }
}

// What the way to the platform does: nobody listening, a certificate we do
// not trust, a reply that does not come in time.
TEST(failureKinds, transport) {
  auto srv = test::startStandIn(manifestOf({
      fileEntry("f", textContent("abc"), 8, "",
                R"("faults":[{"endpoint":"whole","delay_ms":20000}])"),
  }));
  ASSERT_TRUE(srv);
  {
    SCOPED_TRACE("refused");
    result<int> port = testing::freePort();
    ASSERT_TRUE(port.has_value());
    const downloader d = test::downloaderFor(
        fmt::format("http://127.0.0.1:{}", *port), srv->options());
    expectKind(d.hashOnce(context(), row("f")),
               {failureKind::connection, true});
  }
  {
    SCOPED_TRACE("time limit at one endpoint");
    clientOptions opts = test::quickOptions();
    opts.requestTimeout = 300ms;
    const downloader d = test::downloaderFor(srv->url(), srv->options(), opts);
    expectKind(d.hashOnce(context(), row("f")),
               {failureKind::timeout, true, std::string(wholePath)});
  }
  testing::standInOptions tlsOptions = srv->options();
  tlsOptions.tls = true;
  auto tlsSrv = test::startStandIn(
      manifestOf({fileEntry("f", textContent("abc"), 8)}), tlsOptions);
  ASSERT_TRUE(tlsSrv);
  {
    SCOPED_TRACE("a certificate nobody signed");
    const downloader d = test::downloaderFor(tlsSrv->url(), tlsSrv->options());
    expectKind(d.hashOnce(context(), row("f")), {failureKind::tls, true});
  }
}

// A proxy that refuses us: the CONNECT of an https URL answered 407, and a
// plain request through it answered 407 too.
TEST(failureKinds, proxyRefusal) {
  const testing::refusingProxy proxy;
  ASSERT_NE(proxy.port(), 0);
  for (const char* url : {"https://platform.invalid", "http://platform.invalid"}) {
    SCOPED_TRACE(url);
    // The client reads the proxy from the environment once, when made.
    ::setenv("https_proxy", proxy.url().c_str(), 1);
    ::setenv("http_proxy", proxy.url().c_str(), 1);
    const downloader d =
        test::downloaderFor(url, testing::standInOptions{}, test::clientFor());
    ::unsetenv("https_proxy");
    ::unsetenv("http_proxy");
    expectKind(d.hashOnce(context(), row("f")),
               {failureKind::proxy, true, "", 407});
  }
  EXPECT_EQ(proxy.refused(), 2);
}

}  // namespace
}  // namespace quillsum::download
