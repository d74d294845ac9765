#include "download/downloader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "download/http_client.h"
#include "download/test_support.h"
#include "stand_in/manifest.h"

namespace quillsum::download {
namespace {

using namespace std::chrono_literals;
using test::fileEntry;
using test::manifestOf;
using test::row;
using test::textContent;

std::string seededText(std::uint64_t seed, std::int64_t size) {
  std::string s(static_cast<std::size_t>(size), '\0');
  standin::seededBytes(seed, 0, s.data(), s.size());
  return s;
}

TEST(hash, knownDigests) {
  auto srv = test::startStandIn(manifestOf({
      fileEntry("abc.bin", textContent("abc"), 1024),
      fileEntry("empty.bin", textContent(""), 1024),
  }));
  ASSERT_TRUE(srv);
  const downloader d = test::downloaderFor(srv->url(), srv->options());
  const context ctx;

  auto abc = d.hash(ctx, row("abc.bin"));
  ASSERT_TRUE(abc.has_value()) << abc.error().text();
  EXPECT_EQ(*abc, (hashes{
                      .MD5 = "900150983cd24fb0d6963f7d28e17f72",
                      .SHA1 = "a9993e364706816aba3e25717850c26c9cd0d89d",
                      .SHA256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a"
                                "9cb410ff61f20015ad",
                      .SHA512 = "ddaf35a193617abacc417349ae20413112e6fa4e89a97e"
                                "a20a9eeee64b55d39a2192992a274fc1a836ba3c23a3fe"
                                "ebbd454d4423643ce80e2a9ac94fa54ca49f",
                      .Size = 3,
                  }));

  auto empty = d.hash(ctx, row("empty.bin"));
  ASSERT_TRUE(empty.has_value()) << empty.error().text();
  EXPECT_EQ(empty->MD5, "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(empty->SHA512,
            "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
            "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e");
  EXPECT_EQ(empty->Size, 0);
}

// The plan follows from file_size and chunk_size; what was asked for is
// read back from the stand-in's request log.
TEST(hashOnce, plans) {
  struct testCase {
    std::string_view name;
    std::int64_t size, chunk;
    std::vector<std::string> wantBodies;  // download requests, in order
  };
  const std::string wholeBody =
      R"({"bucket_name":"b","storage_zone":"z","file_path":"/fw","file_name":"f"})";
  const auto chunkBody = [](int start, int end, int n) {
    return fmt::format(
        R"({{"bucket_name":"b","storage_zone":"z","file_key":"k","start_pos":{},"end_pos":{},"download_file_name":"{}"}})",
        start, end, n);
  };
  const testCase cases[] = {
      {"size 0 is one whole-file request", 0, 4, {wholeBody}},
      {"chunk equal to size is whole", 10, 10, {wholeBody}},
      {"chunk larger than size is whole", 10, 64, {wholeBody}},
      {"10 in chunks of 4",
       10,
       4,
       {chunkBody(0, 4, 1), chunkBody(4, 8, 2), chunkBody(8, 10, 3)}},
      {"exact multiple", 8, 4, {chunkBody(0, 4, 1), chunkBody(4, 8, 2)}},
      {"chunks of 1",
       3,
       1,
       {chunkBody(0, 1, 1), chunkBody(1, 2, 2), chunkBody(2, 3, 3)}},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string bytes = seededText(7, tc.size);
    const std::string content =
        fmt::format(R"({{"seed":7,"size":{}}})", tc.size);
    auto srv = test::startStandIn(
        manifestOf({fileEntry("f", content, tc.chunk, "k")}));
    ASSERT_TRUE(srv);
    const downloader d = test::downloaderFor(srv->url(), srv->options());
    auto got = d.hashOnce(context(), row("f", "k"));
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, test::digestOf(bytes));
    auto st = srv->stats();
    ASSERT_TRUE(st.has_value());
    std::vector<std::string> bodies;
    for (const auto& r : st->log) {
      if (r.endpoint != "metadata") bodies.push_back(r.body);
    }
    EXPECT_EQ(bodies, tc.wantBodies);
    ASSERT_FALSE(st->log.empty());
    EXPECT_EQ(st->log.front().endpoint, "metadata");
    EXPECT_EQ(st->log.front().body, wholeBody);
  }
}

}  // namespace
}  // namespace quillsum::download
