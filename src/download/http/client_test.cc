#include "download/http/client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "download/downloader.h"
#include "download/endpoints.h"
#include "download/test_support.h"
#include "testing/daemon.h"
#include "testing/silent_listener.h"

namespace quillsum::download {
namespace {

using namespace std::chrono_literals;
using test::fileEntry;
using test::manifestOf;
using test::row;
using test::seededText;
using test::textContent;

TEST(httpClient, verifiesCertificatesUnlessInsecure) {
  testing::standInOptions tls;
  tls.tls = true;
  auto srv = test::startStandIn(
      manifestOf({fileEntry("f", textContent("secure"), 64)}), tls);
  ASSERT_TRUE(srv);

  const downloader strict = test::downloaderFor(srv->url(), srv->options());
  auto refused = strict.hashOnce(context(), row("f"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().text().starts_with("Post \"https://127.0.0.1:"))
      << refused.error().text();
  auto st = srv->stats();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->requests, 0) << "nothing may be sent to an unverified peer";

  clientOptions opts = test::quickOptions();
  opts.insecure = true;
  const downloader lax = test::downloaderFor(srv->url(), srv->options(), opts);
  auto got = lax.hashOnce(context(), row("f"));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, test::digestOf("secure"));
}

std::string httpsURL(const testing::silentListener& l) {
  return fmt::format("https://127.0.0.1:{}", l.port());
}

// A peer that takes the TCP connection but never answers the TLS hello is
// given up on after ten seconds; a slow reply on a connection whose
// handshake is done is not. Both run at once: the test takes ~11 s.
TEST(httpClient, boundsTheTLSHandshake) {
  const testing::silentListener silent;
  ASSERT_GT(silent.port(), 0);
  const std::string silentURL = httpsURL(silent);

  testing::standInOptions tls;
  tls.tls = true;
  auto srv = test::startStandIn(
      manifestOf(
          {fileEntry("slow", textContent("late"), 64, "",
                     R"("faults":[{"endpoint":"whole","delay_ms":11000}])")}),
      tls);
  ASSERT_TRUE(srv);
  clientOptions opts = test::quickOptions();
  opts.insecure = true;
  opts.requestTimeout = 60s;

  result<hashes> slow = fail("not run");
  std::thread t([&] {
    const downloader d = test::downloaderFor(srv->url(), srv->options(), opts);
    slow = d.hashOnce(context(), row("slow"));
  });
  const downloader d = test::downloaderFor(silentURL, srv->options(), opts);
  const auto start = std::chrono::steady_clock::now();
  auto got = d.hashOnce(context(), row("f"));
  const auto took = std::chrono::steady_clock::now() - start;
  t.join();

  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(),
            "Post \"" + silentURL +
                "/file/component/v1/files/get-download-file-chunk-by-file-name"
                "\": TLS 握手超时 (10s)");
  // A lower bound only: a timer cannot fire early on a slow machine. The
  // message names the limit that fired.
  EXPECT_GE(took, 9s);
  ASSERT_TRUE(slow.has_value()) << slow.error().text();
  EXPECT_EQ(*slow, test::digestOf("late"));
}

TEST(httpClient, cancelsDuringTheTLSHandshake) {
  const testing::silentListener silent;
  ASSERT_GT(silent.port(), 0);
  clientOptions opts = test::quickOptions();
  opts.insecure = true;
  const downloader d =
      test::downloaderFor(httpsURL(silent), testing::standInOptions{}, opts);
  const context ctx;
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    ctx.cancel();
  });
  // The peer never answers, so without the cancellation the handshake would
  // end at its limit with the message above.
  auto got = d.hash(ctx, row("f"));
  canceller.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "context canceled");
}

// nghttpx offers h2 and http/1.1 over TLS in front of the stand-in.
TEST(httpClient, usesHTTP2WhenTheServerPicksIt) {
  const std::string big = seededText(11, 3 << 20);
  auto srv = test::startStandIn(manifestOf({
      fileEntry("big", R"({"seed":11,"size":3145728})", 8 << 20),
      fileEntry("chunked", R"({"seed":11,"size":3145728})", 1 << 20, "ck"),
  }));
  ASSERT_TRUE(srv);
  auto front = testing::h2Front::start(*srv);
  ASSERT_TRUE(front.has_value()) << front.error().text();

  clientOptions opts = test::quickOptions();
  opts.insecure = true;
  const httpClient client = test::clientFor(opts);
  const downloader d =
      test::downloaderFor((*front)->url(), srv->options(), client);
  auto r = d.post(context(), wholeFileEndpoint.path,
                  fileRequest{.BucketName = "b",
                              .StorageZone = "z",
                              .FilePath = "/fw",
                              .FileName = "big"});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(r->usedHTTP2());
  r->close();

  // Large bodies through a flow-controlled stream.
  for (const char* file : {"big", "chunked"}) {
    SCOPED_TRACE(file);
    auto got = d.hash(context(), row(file));
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, test::digestOf(big));
  }
  // The body closed unread cost its connection; every later request went
  // over one more.
  EXPECT_EQ(client.openedConnections(), 2);
}

// Many small files from several threads at once travel over about as many
// connections as there are workers.
TEST(httpClient, reusesConnections) {
  constexpr int workers = 4;
  constexpr int files = 40;
  std::vector<std::string> entries;
  for (int i = 0; i < files; ++i) {
    entries.push_back(fileEntry(fmt::format("f{}", i),
                                textContent(fmt::format("content {}", i)),
                                1024));
  }
  auto srv = test::startStandIn(manifestOf(entries));
  ASSERT_TRUE(srv);
  httpClient client = test::clientFor(test::quickOptions(workers));
  const downloader d = test::downloaderFor(srv->url(), srv->options(), client);
  std::vector<std::thread> threads;
  std::vector<std::string> failures(workers);
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      for (int i = w; i < files; i += workers) {
        auto got = d.hash(context(), row(fmt::format("f{}", i)));
        if (!got) {
          failures[w] = got.error().text();
        } else if (*got != test::digestOf(fmt::format("content {}", i))) {
          failures[w] = fmt::format("wrong digest for f{}", i);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  auto st = srv->stats();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->requests, 2 * files);
  EXPECT_LE(st->connections, workers);
  EXPECT_LE(client.openedConnections(), workers);

  client.closeIdleConnections();
  auto again = d.hash(context(), row("f0"));
  ASSERT_TRUE(again.has_value()) << again.error().text();
  auto after = srv->stats();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->connections, st->connections + 1)
      << "closed idle connections are not used again";
}

// Sets proxy variables for one scope, with all others cleared.
class proxyEnvironment {
 public:
  explicit proxyEnvironment(
      std::vector<std::pair<std::string, std::string>> vars) {
    for (const char* n : names) ::unsetenv(n);
    for (const auto& [k, v] : vars) ::setenv(k.c_str(), v.c_str(), 1);
  }
  ~proxyEnvironment() {
    for (const char* n : names) ::unsetenv(n);
  }

 private:
  static constexpr const char* names[] = {
      "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
      "ALL_PROXY",  "all_proxy",  "NO_PROXY",    "no_proxy"};
};

// The stand-in serves requests in absolute form, so it can act as the
// proxy for a platform host that does not exist.
TEST(httpClient, takesProxiesFromTheEnvironment) {
  auto srv =
      test::startStandIn(manifestOf({fileEntry("f", textContent("p"), 64)}));
  ASSERT_TRUE(srv);
  const result<int> closedPort = quillsum::testing::freePort();
  ASSERT_TRUE(closedPort.has_value()) << closedPort.error().text();
  const std::string dead = fmt::format("http://127.0.0.1:{}", *closedPort);
  struct testCase {
    std::string_view name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string apiURL;
    bool wantProxied;
  };
  const testCase cases[] = {
      {"upper case",
       {{"HTTP_PROXY", srv->url()}},
       "http://platform.invalid",
       true},
      {"lower case",
       {{"http_proxy", srv->url()}},
       "http://platform.invalid",
       true},
      {"upper case wins",
       {{"HTTP_PROXY", srv->url()}, {"http_proxy", dead}},
       "http://platform.invalid",
       true},
      {"NO_PROXY bypasses",
       {{"HTTP_PROXY", dead}, {"NO_PROXY", "127.0.0.1"}},
       srv->url(),
       false},
      {"no_proxy bypasses",
       {{"http_proxy", dead}, {"no_proxy", "127.0.0.1"}},
       srv->url(),
       false},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(srv->reset().has_value());
    downloader d = [&] {
      proxyEnvironment env(tc.env);
      return test::downloaderFor(tc.apiURL, srv->options());
    }();
    auto got = d.hash(context(), row("f"));
    ASSERT_TRUE(got.has_value()) << got.error().text();
    auto st = srv->stats();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->requests, 2);
    EXPECT_EQ(st->proxied, tc.wantProxied ? 2 : 0);
  }
}

// libcurl quotes a proxy it cannot use in its error text, credentials and
// all; no message shows them. ALL_PROXY is not read at all: the request
// goes direct.
TEST(httpClient, masksProxyCredentialsInErrors) {
  auto srv =
      test::startStandIn(manifestOf({fileEntry("f", textContent("p"), 64)}));
  ASSERT_TRUE(srv);
  struct testCase {
    std::string_view name, proxy, wantDetail;
  };
  const testCase cases[] = {
      {"bad port", "http://puser:ppass-SECRET@127.0.0.1:99999",
       "Unsupported proxy syntax in 'http://***@127.0.0.1:99999'"},
      {"blank in the host", "http://puser:ppass-SECRET@127.0 .0.1:8080",
       "Unsupported proxy syntax in 'http://***@127.0 .0.1:8080'"},
      {"empty host", "http://puser:ppass-SECRET@:8080",
       "Unsupported proxy syntax in 'http://***@:8080'"},
      {"unclosed bracket", "http://puser:ppass-SECRET@[::1",
       "Unsupported proxy syntax in 'http://***@[::1'"},
      {"unsupported scheme", "ftp://puser:ppass-SECRET@127.0.0.1:8080",
       "Unsupported proxy scheme for 'ftp://***@127.0.0.1:8080'"},
      {"no scheme, password with slash and at sign",
       "puser:ppass/SECRET@x@127.0.0.1:99999",
       "Unsupported proxy syntax in '***@127.0.0.1:99999'"},
  };
  const std::string httpsURL = "https://127.0.0.1:1";
  constexpr std::string_view metadataPath =
      "/file/component/v1/files/get-download-file-chunk-by-file-name";
  struct variable {
    std::string_view name;
    bool used;   // false: the request goes direct and succeeds
    bool https;  // the variable serves https platforms
  };
  const variable variables[] = {
      {"HTTP_PROXY", true, false}, {"http_proxy", true, false},
      {"HTTPS_PROXY", true, true}, {"https_proxy", true, true},
      {"ALL_PROXY", false, false}, {"all_proxy", false, false},
  };
  for (const variable& v : variables) {
    for (const testCase& tc : cases) {
      SCOPED_TRACE(fmt::format("{} {}", v.name, tc.name));
      const std::string apiURL = v.https ? httpsURL : srv->url();
      downloader d = [&] {
        proxyEnvironment env({{std::string(v.name), std::string(tc.proxy)}});
        return test::downloaderFor(apiURL, srv->options());
      }();
      auto got = d.hashOnce(context(), row("f"));
      if (!v.used) {
        EXPECT_TRUE(got.has_value()) << got.error().text();
        continue;
      }
      ASSERT_FALSE(got.has_value());
      const std::string text = got.error().text();
      EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
      EXPECT_EQ(text.find("puser"), std::string::npos) << text;
      EXPECT_EQ(text, fmt::format("Post \"{}{}\": {}", apiURL, metadataPath,
                                  tc.wantDetail));
    }
  }
}

// A copy hands the body on in pieces no larger than it was asked for,
// stops at its limit with the rest left for read(), and ends the transfer
// when its sink fails or cancels: right away, not after whatever else has
// already arrived on the socket.
TEST(response, copyTo) {
  constexpr std::int64_t size = (16 << 20) + 5;
  const std::string content = seededText(5, size);
  auto srv = test::startStandIn(manifestOf({fileEntry(
      "f", fmt::format(R"({{"seed":5,"size":{}}})", size), size + 1)}));
  ASSERT_TRUE(srv);
  struct testCase {
    std::string_view name;
    std::int64_t limit;
    int failAtCall;  // 0: never
    bool cancelInstead;
    std::string wantError;  // empty: the copy succeeds
    // Bytes read() takes before the copy, leaving the rest of libcurl's
    // piece held in the transfer for the copy to pass on first.
    std::size_t readFirst;
  };
  const testCase cases[] = {
      {"whole body", size, 0, false, "", 0},
      {"limit short of the end", size - 10, 0, false, "", 0},
      {"after a short read", size - 10, 0, false, "", 10},
      {"sink fails", size, 3, false, "digest refused", 0},
      {"sink cancels", size, 3, true, "context canceled", 0},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    const httpClient client = test::clientFor();
    const downloader d =
        test::downloaderFor(srv->url(), srv->options(), client);
    const context ctx;
    auto r = d.post(ctx, wholeFileEndpoint.path,
                    fileRequest{.BucketName = "b",
                                .StorageZone = "z",
                                .FilePath = "/fw",
                                .FileName = "f"});
    ASSERT_TRUE(r.has_value()) << r.error().text();
    constexpr std::size_t maxPiece = 65536;
    std::string got(tc.readFirst, '\0');
    for (std::size_t have = 0; have < got.size();) {
      auto k = r->read(std::span<char>(got).subspan(have));
      ASSERT_TRUE(k.has_value()) << k.error().text();
      ASSERT_GT(*k, 0u);
      have += *k;
    }
    int calls = 0;
    bool piecesFit = true;
    const bodySink sink = [&](std::span<const char> b) -> result<void> {
      if (b.empty() || b.size() > maxPiece) piecesFit = false;
      got.append(b.data(), b.size());
      if (++calls != tc.failAtCall) return {};
      if (!tc.cancelInstead) return fail("digest refused");
      ctx.cancel();
      return {};
    };
    auto n = r->copyTo(maxPiece, tc.limit, sink);
    if (!tc.wantError.empty()) {
      ASSERT_FALSE(n.has_value());
      EXPECT_EQ(n.error().text(), tc.wantError);
      if (tc.cancelInstead) {
        // Looked at before each of libcurl's reads (256 KiB at most), so
        // the rest of the one under way is all that may follow.
        EXPECT_LE(got.size(), tc.failAtCall * maxPiece + (256 << 10));
      } else {
        EXPECT_EQ(calls, tc.failAtCall);
      }
      r->close();
      // The aborted transfer's connection is not used again.
      auto again = d.hash(context(), row("f"));
      ASSERT_TRUE(again.has_value()) << again.error().text();
      EXPECT_EQ(client.openedConnections(), 2);
      continue;
    }
    ASSERT_TRUE(n.has_value()) << n.error().text();
    EXPECT_EQ(*n, tc.limit);
    EXPECT_TRUE(piecesFit);
    char tail[64];
    for (;;) {
      auto k = r->read(tail);
      ASSERT_TRUE(k.has_value()) << k.error().text();
      if (*k == 0) break;
      got.append(tail, *k);
    }
    EXPECT_EQ(got.size(), content.size());
    EXPECT_TRUE(got == content);
  }
}

}  // namespace
}  // namespace quillsum::download
