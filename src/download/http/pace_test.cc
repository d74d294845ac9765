#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/pacer.h"
#include "download/downloader.h"
#include "download/http/client.h"
#include "download/test_support.h"

namespace quillsum::download {
namespace {

using namespace std::chrono_literals;
using test::fileEntry;
using test::manifestOf;
using test::row;
using test::seededText;

constexpr std::int64_t fileBytes = 1536 << 10;

std::string seededFile(std::string_view name, std::uint64_t seed) {
  return fileEntry(name,
                   fmt::format(R"({{"seed":{},"size":{}}})", seed, fileBytes),
                   fileBytes + 1);
}

// Two transfers share one byte cap and take twice as long as one would
// alone, longer than the request's time limit: the time they waited for
// the cap does not count against it, so both finish, byte for byte; a
// cancellation still ends a paced transfer at once.
TEST(pacedTransfer, sharesTheCapWithoutTimingOut) {
  auto srv = test::startStandIn(
      manifestOf({seededFile("a", 11), seededFile("b", 12)}));
  ASSERT_TRUE(srv);
  pacer pace;
  pace.set({.bytesPerSecond = 1 << 20});
  clientOptions opts = test::quickOptions();
  opts.requestTimeout = 1s;
  opts.pace = &pace;
  const downloader d =
      test::downloaderFor(srv->url(), srv->options(), test::clientFor(opts));

  const auto began = std::chrono::steady_clock::now();
  std::vector<result<hashes>> got(2, fail("not run"));
  {
    std::vector<std::jthread> workers;
    for (int i = 0; i < 2; ++i) {
      workers.emplace_back(
          [&, i] { got[i] = d.hashOnce(context(), row(i == 0 ? "a" : "b")); });
    }
  }
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began)
          .count();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(got[i].has_value()) << got[i].error().text();
    EXPECT_EQ(*got[i], test::digestOf(seededText(11 + i, fileBytes)));
  }
  // 3 MiB at 1 MiB/s, less the first piece, which passes at once.
  EXPECT_GE(took, 2.5);
  EXPECT_GE(pace.totals().byteCap, 2s);

  pace.set({.bytesPerSecond = 64 << 10});
  const context ctx;
  std::jthread cancel([&] {
    std::this_thread::sleep_for(500ms);
    ctx.cancel();
  });
  const auto stopped = std::chrono::steady_clock::now();
  auto cut = d.hashOnce(ctx, row("a"));
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().text(), "context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s);
}

}  // namespace
}  // namespace quillsum::download
