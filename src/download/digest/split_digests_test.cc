#include "download/digest/split_digests.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/hex.h"
#include "download/digest/openssl_digests.h"
#include "download/digest/usable_cores.h"
#include "download/digests.h"

namespace quillsum::download::digest {
namespace {

constexpr std::int64_t mib = std::int64_t{1} << 20;

TEST(splitPlan, takesOnlyIdleCoresAndOnlyWhereItPays) {
  struct testCase {
    std::string_view name;
    std::int64_t size;
    int callers, usable, busy, othersLeave;
    bool kernelAlone;
    int want;
  };
  // callers, usable cores, helpers busy, CPUs other programs leave free.
  const testCase cases[] = {
      {"one worker on 15 idle cores: four threads", 64 * mib, 1, 15, 0, 15,
       false, 3},
      {"the kernel alone loses to four as well", 64 * mib, 1, 15, 0, 15, true,
       3},
      {"at the floor", splitFloor, 1, 15, 0, 15, false, 3},
      {"just under the floor hashes alone", splitFloor - 1, 1, 15, 0, 15, false,
       0},
      {"size unknown hashes alone", 0, 1, 15, 0, 15, false, 0},
      {"others leave three CPUs: three threads", 64 * mib, 1, 15, 0, 3, true,
       2},
      {"4 workers on 15 cores: three of them take three helpers", 64 * mib, 4,
       15, 6, 15, false, 3},
      {"and the fourth the two cores left", 64 * mib, 4, 15, 9, 15, false, 2},
      {"8 workers, 3 streams split already: 1 core left", 64 * mib, 8, 15, 6,
       15, false, 1},
      {"one core left, but the kernel alone beats two", 64 * mib, 8, 15, 6, 15,
       true, 0},
      {"as many workers as cores", 64 * mib, 15, 15, 0, 15, false, 0},
      {"more workers than cores", 64 * mib, 40, 15, 0, 15, false, 0},
      {"one usable core (taskset -c 0)", 64 * mib, 1, 1, 0, 15, false, 0},
      {"two usable cores", 64 * mib, 1, 2, 0, 15, false, 1},
      {"three usable cores", 64 * mib, 1, 3, 0, 15, true, 2},
      {"four usable cores (taskset -c 0-3)", 64 * mib, 1, 4, 0, 15, true, 3},
      {"every helper lent", 64 * mib, 2, 15, 13, 15, false, 0},
      {"other programs keep every core busy", 64 * mib, 1, 15, 0, 0, false, 0},
      {"other programs leave one core beside the worker", 64 * mib, 1, 15, 0, 2,
       false, 1},
      {"others leave 9 CPUs to 4 workers, 3 helpers lent", 64 * mib, 4, 15, 3,
       9, false, 2},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(planFor(tc.size, {.callers = tc.callers,
                                .usable = tc.usable,
                                .helpersBusy = tc.busy,
                                .othersLeave = tc.othersLeave,
                                .kernelAlone = tc.kernelAlone})
                  .helpers,
              tc.want);
  }
}

std::string randomBytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

digestBytes reference(std::string_view bytes) {
  auto d = opensslDigests::make();
  EXPECT_TRUE(d.has_value());
  EXPECT_TRUE(d->write(std::span(
      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size())));
  auto got = d->finish();
  EXPECT_TRUE(got.has_value());
  return got ? *got : digestBytes{};
}

std::span<const unsigned char> bytesOf(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// A stream dropped half-way (a failed or cancelled attempt) stops its
// helpers and hands them back before its destructor returns, with a full
// ring or a part-filled block; the next stream on the same crew starts from
// nothing and is right. A crew that kept the old stream's count, end or stop
// would give wrong digests or hang here.
TEST(splitDigests, anAbandonedStreamFreesItsHelpersForAFreshOne) {
  const std::string data = randomBytes(5 * mib + 333, 1);
  const digestBytes want = reference(data);
  for (const int helpers : {1, 2, 3}) {
    for (const std::size_t dropAfter :
         {std::size_t{0}, std::size_t{1000}, std::size_t{4 * mib + 17}}) {
      SCOPED_TRACE(testing::Message()
                   << helpers << " helpers, dropped after " << dropAfter);
      {
        auto dropped = splitDigests::make(helpers);
        ASSERT_TRUE(dropped.has_value());
        EXPECT_EQ(helpersLent(), helpers);
        ASSERT_TRUE(dropped->write(bytesOf(data).first(dropAfter)));
      }
      EXPECT_EQ(helpersLent(), 0);
      auto s = splitDigests::make(helpers);
      ASSERT_TRUE(s.has_value());
      ASSERT_TRUE(s->write(bytesOf(data)));
      auto got = s->finish();
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, want);
    }
  }
  EXPECT_EQ(helpersLent(), 0);
}

// Streams one after another on the same crews, each ending right after its
// last block: a helper that looked at the block count just before the
// caller published its last block and at the end mark just after would
// stop one block short.
TEST(splitDigests, shortStreamsInARowLoseNoBlock) {
  std::mt19937_64 rng(3);
  const std::string data = randomBytes(300000, 4);
  for (int i = 0; i < 5000; ++i) {
    // Mostly a single short block, published and closed at once, while the
    // helpers are just starting on the stream.
    const std::size_t n = i % 4 == 0 ? rng() % data.size() : rng() % 300;
    const std::string_view bytes(data.data(), n);
    const int helpers = 1 + static_cast<int>(rng() % 3);
    auto s = splitDigests::make(helpers);
    ASSERT_TRUE(s.has_value());
    ASSERT_TRUE(s->write(bytesOf(bytes)));
    auto got = s->finish();
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(*got, reference(bytes))
        << "stream " << i << ", " << n << " bytes, " << helpers << " helpers";
  }
}

// Workers hash at once, each stream on its own crew; the lent count follows
// every stream and the automatic path never lends beyond the cores left.
TEST(splitDigests, manyStreamsAtOnceStayWithinTheCores) {
  const std::string data = randomBytes(3 * mib + 5, 2);
  const digestBytes want = reference(data);
  const int callers = 6;
  std::vector<int> lentSeen(callers);
  pretendFreeCPUs(usableCores());
  {
    std::vector<std::jthread> workers;
    for (int i = 0; i < callers; ++i) {
      workers.emplace_back([&, i] {
        auto d =
            fourDigests::make(digestPath::automatic,
                              {.size = static_cast<std::int64_t>(data.size()),
                               .callers = callers});
        ASSERT_TRUE(d.has_value());
        lentSeen[static_cast<std::size_t>(i)] = helpersLent();
        // Uneven pieces, so that blocks fill across writes.
        for (std::size_t at = 0; at < data.size();) {
          const std::size_t n = std::min<std::size_t>(
              1000 + static_cast<std::size_t>(i) * 7919, data.size() - at);
          ASSERT_TRUE(d->write(std::span(data.data() + at, n)));
          at += n;
        }
        auto h = d->finish(static_cast<std::int64_t>(data.size()));
        ASSERT_TRUE(h.has_value());
        EXPECT_EQ(h->MD5, hexText(want.md5));
        EXPECT_EQ(h->SHA1, hexText(want.sha1));
        EXPECT_EQ(h->SHA256, hexText(want.sha256));
        EXPECT_EQ(h->SHA512, hexText(want.sha512));
      });
    }
  }
  pretendFreeCPUs(std::nullopt);
  for (const int lent : lentSeen) {
    EXPECT_LE(lent, std::max(0, usableCores() - callers));
  }
  EXPECT_EQ(helpersLent(), 0);
}

TEST(splitDigests, oneWorkerOnAMachineWithIdleCoresTakesFourThreads) {
  if (usableCores() < 4) GTEST_SKIP() << "fewer than four usable cores";
  pretendFreeCPUs(usableCores());
  auto big = fourDigests::make(digestPath::automatic,
                               {.size = 64 * mib, .callers = 1});
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(helpersLent(), 3);
  auto small = fourDigests::make(digestPath::automatic,
                                 {.size = splitFloor - 1, .callers = 1});
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(helpersLent(), 3);
  auto everyCoreBusy = fourDigests::make(
      digestPath::automatic, {.size = 64 * mib, .callers = usableCores()});
  ASSERT_TRUE(everyCoreBusy.has_value());
  EXPECT_EQ(helpersLent(), 3);
  pretendFreeCPUs(0);
  auto machineBusy = fourDigests::make(digestPath::automatic,
                                       {.size = 64 * mib, .callers = 1});
  ASSERT_TRUE(machineBusy.has_value());
  EXPECT_EQ(helpersLent(), 3);
  pretendFreeCPUs(std::nullopt);
}

}  // namespace
}  // namespace quillsum::download::digest
