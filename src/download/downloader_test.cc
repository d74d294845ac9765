#include "download/downloader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "download/digest/split_digests.h"
#include "download/digest/usable_cores.h"
#include "download/endpoints.h"
#include "download/http/client.h"
#include "download/test_support.h"

namespace quillsum::download {
namespace {

using namespace std::chrono_literals;
using test::fileEntry;
using test::manifestOf;
using test::row;
using test::seededText;
using test::textContent;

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

constexpr std::string_view wholePath = wholeFileEndpoint.path;
constexpr std::string_view chunkPath = chunkEndpoint.path;
constexpr std::string_view metadataPath = metadataEndpoint.path;

// One attempt over a faulty platform: each case is a file of ten bytes
// ("0123456789") with its own faults. A wantError ending in ": " or '"' is
// a prefix.
TEST(hashOnce, faults) {
  struct testCase {
    std::string_view name;
    std::int64_t chunk;
    std::string key;     // in the manifest, answered as file_key
    std::string rowKey;  // in the record
    std::string extra;   // manifest members
    std::string wantError;
    std::int64_t wantChunkRequests = -1;  // -1: not checked
  };
  const std::string wholeMsg = std::string(wholePath) + ": ";
  const std::string chunkMsg = std::string(chunkPath) + ": ";
  const testCase cases[] = {
      {"healthy whole file", 64, "", "", "", ""},
      {"healthy chunks", 4, "k", "k", "", "", 3},
      {"whole body one byte short", 64, "", "",
       R"("faults":[{"endpoint":"whole","length_delta":-1}])",
       "下载长度不符: got=9 expected=10"},
      {"whole body one byte long", 64, "", "",
       R"("faults":[{"endpoint":"whole","length_delta":1}])",
       "下载响应超长或未正常结束"},
      {"body cut before the end", 64, "", "",
       R"("faults":[{"endpoint":"whole","cut_after":5}])", "Post \""},
      {"body complete but its end a cut connection", 64, "", "",
       R"("faults":[{"endpoint":"whole","length_delta":1,"cut_after":10}])",
       "下载响应超长或未正常结束"},
      {"second chunk short", 4, "k", "k",
       R"("faults":[{"endpoint":"chunk","times":1},{"endpoint":"chunk","times":1,"length_delta":-1}])",
       "下载长度不符: got=3 expected=4", 2},
      {"business error on a chunk", 4, "k", "k",
       R"("faults":[{"endpoint":"chunk","body":"{\"code\":\"E9\",\"message\":\"busy\"}"}])",
       chunkMsg + "平台下载业务错误 code=E9 message=\"busy\"", 1},
      {"oversized JSON on the whole file", 64, "", "",
       R"("faults":[{"endpoint":"whole","body":")" + std::string(70000, ' ') +
           R"("}])",
       wholeMsg +
           "无附件标记的下载 JSON 响应超过 64 KiB，无法确认是文件还是业务错误"},
      {"JSON content that is not an error fails the length check", 64, "", "",
       R"("faults":[{"endpoint":"whole","body":"{\"code\":0,\"message\":\"ok\"}"}])",
       "下载长度不符: got=10 expected=10x"},
      {"500 on the whole file", 64, "", "",
       R"("faults":[{"endpoint":"whole","status":500}])",
       std::string(wholePath) + " HTTP 500"},
      {"key from the metadata when the record has none", 4, "mk", "", "", "",
       3},
      {"the record's key wins", 4, "k", "k",
       R"("metadata":"{\"code\":0,\"data\":{\"file_size\":10,\"chunk_size\":4,\"file_key\":\"other\"}}")",
       "", 3},
      {"no key anywhere", 4, "", "", "", "分片下载缺少 file_key", 0},
  };
  std::vector<std::string> files;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Chunks are found by key alone: keys must differ between files.
    const std::string key =
        cases[i].key.empty() ? "" : fmt::format("{}{}", cases[i].key, i);
    files.push_back(fileEntry(fmt::format("f{}", i), textContent("0123456789"),
                              cases[i].chunk, key, cases[i].extra));
  }
  auto srv = test::startStandIn(manifestOf(files));
  ASSERT_TRUE(srv);
  const downloader d = test::downloaderFor(srv->url(), srv->options());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const testCase& tc = cases[i];
    SCOPED_TRACE(tc.name);
    const std::string id = fmt::format("f{}", i);
    const std::string rowKey =
        tc.rowKey.empty() ? "" : fmt::format("{}{}", tc.rowKey, i);
    auto got = d.hashOnce(context(), row(id, rowKey));
    if (tc.wantError.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, test::digestOf("0123456789"));
    } else if (tc.wantError.ends_with("10x")) {
      // The 26-byte envelope is content: copying stops at 10 bytes and the
      // rest makes the body too long.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), "下载响应超长或未正常结束");
    } else {
      ASSERT_FALSE(got.has_value());
      if (tc.wantError.ends_with(": ") || tc.wantError.ends_with('"')) {
        EXPECT_TRUE(got.error().text().starts_with(tc.wantError))
            << got.error().text();
      } else {
        EXPECT_EQ(got.error().text(), tc.wantError);
      }
    }
    if (tc.wantChunkRequests >= 0) {
      auto st = srv->stats();
      ASSERT_TRUE(st.has_value());
      EXPECT_EQ(st->files[id].chunk, tc.wantChunkRequests);
      EXPECT_EQ(st->files[id].whole, 0);
    }
  }
}

// The demo serves real files: whole and in ranges, read per request.
TEST(hash, contentFromAFile) {
  char path[] = "/tmp/quillsum-content-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string bytes = seededText(5, 300000);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()),
            static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  const std::string content = fmt::format(R"({{"file":{}}})", test::json(path));
  auto srv = test::startStandIn(manifestOf({
      fileEntry("whole", content, 1 << 20),
      fileEntry("chunked", content, 65536, "ck"),
  }));
  ASSERT_TRUE(srv);
  const downloader d = test::downloaderFor(srv->url(), srv->options());
  for (const char* name : {"whole", "chunked"}) {
    SCOPED_TRACE(name);
    auto got = d.hash(context(), row(name));
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, test::digestOf(bytes));
  }
  ::unlink(path);
}

TEST(hash, refusesEmptyNamesWithoutARequest) {
  auto srv =
      test::startStandIn(manifestOf({fileEntry("f", textContent("x"), 8)}));
  ASSERT_TRUE(srv);
  const downloader d = test::downloaderFor(srv->url(), srv->options());
  firmware noBucket = row("f");
  noBucket.Bucket = nullText{};
  firmware noPath = row("f");
  noPath.Path.text.clear();
  firmware noName = row("f");
  noName.Name = nullText{};
  for (const firmware& r : {noBucket, noPath, noName}) {
    auto got = d.hash(context(), r);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "bucket_name、file_path、file_name 不能为空");
  }
  auto st = srv->stats();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->requests, 0);
}

// JSON carries a byte that is no part of UTF-8 only as U+FFFD, so names
// differing only there would all ask for one file, and a U+FFFD read from
// the table is where the server's conversion lost a code the same way.
// Such a row fails at once, naming the field; valid UTF-8 beside it, even
// right up to the bad byte, goes out as it is.
TEST(hash, refusesNamesJSONCannotCarryWithoutARequest) {
  auto srv = test::startStandIn(manifestOf(
      {fileEntry("f", textContent("x"), 8),
       R"({"bucket":"b","zone":"区 😀","path":"/fw","name":"固件.bin",)"
       R"("key":"","chunk_size":8,"content":{"text":"ok"}})"}));
  ASSERT_TRUE(srv);
  const downloader d = test::downloaderFor(srv->url(), srv->options());
  struct testCase {
    std::string name;
    nullText firmware::*field;
    std::string value;
    std::string want;  // the field and the byte, counted from 1
  };
  const std::string tail =
      "不是有效的 UTF-8 字符或是替换字符 U+FFFD，请求无法准确指明该文件，"
      "未发送请求";
  const testCase cases[] = {
      {"0xFF in file_name", &firmware::Name,
       "a\xff"
       "b.bin",
       "file_name 第 2 字节起" + tail},
      {"0xFE in file_name", &firmware::Name,
       "a\xfe"
       "b.bin",
       "file_name 第 2 字节起" + tail},
      {"U+FFFD in file_path", &firmware::Path, "/fw/\xef\xbf\xbd",
       "file_path 第 5 字节起" + tail},
      {"lone continuation byte in storage_zone", &firmware::Zone, "z\x80",
       "storage_zone 第 2 字节起" + tail},
      {"cut-off sequence in bucket_name", &firmware::Bucket, "固\xe4\xbb",
       "bucket_name 第 4 字节起" + tail},
      {"overlong slash in file_key", &firmware::Key, "k\xc0\xaf",
       "file_key 第 2 字节起" + tail},
      {"surrogate in file_name", &firmware::Name, "\xed\xa0\x80.bin",
       "file_name 第 1 字节起" + tail},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    firmware r = row("f");
    r.*tc.field = nullText{.text = tc.value, .present = true};
    auto got = d.hash(context(), r);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), tc.want);
  }
  auto st = srv->stats();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->requests, 0);

  firmware fine = row("固件.bin");
  fine.Zone.text = "区 😀";
  auto got = d.hash(context(), fine);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, test::digestOf("ok"));
}

TEST(hash, bucketLosesOneLeadingSlash) {
  auto srv = test::startStandIn(manifestOf({
      R"({"bucket":"","zone":"z","path":"/fw","name":"f","content":{"text":"a"}})",
      R"({"bucket":"/b","zone":"z","path":"/fw","name":"f","content":{"text":"bb"}})",
  }));
  ASSERT_TRUE(srv);
  const downloader d = test::downloaderFor(srv->url(), srv->options());
  auto single = d.hash(context(), row("f", "", "/"));
  ASSERT_TRUE(single.has_value()) << single.error().text();
  EXPECT_EQ(single->Size, 1);
  auto two = d.hash(context(), row("f", "", "//b"));
  ASSERT_TRUE(two.has_value()) << two.error().text();
  EXPECT_EQ(two->Size, 2);
}

// Every failure is retried as a whole attempt, three in all; the waits make
// this test take about three seconds per file, so both run at once.
TEST(hash, retriesWholeAttempts) {
  auto srv = test::startStandIn(manifestOf({
      fileEntry("down", textContent("x"), 8, "",
                R"("faults":[{"endpoint":"metadata","status":500}])"),
      fileEntry(
          "flaky", textContent("abc"), 8, "",
          R"("faults":[{"endpoint":"whole","times":2,"length_delta":-1}])"),
  }));
  ASSERT_TRUE(srv);
  const downloader d = test::downloaderFor(srv->url(), srv->options());
  result<hashes> down = fail("not run"), flaky = fail("not run");
  std::thread t([&] { down = d.hash(context(), row("down")); });
  flaky = d.hash(context(), row("flaky"));
  t.join();

  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().text(), std::string(metadataPath) + " HTTP 500");
  ASSERT_TRUE(flaky.has_value()) << flaky.error().text();
  EXPECT_EQ(*flaky, test::digestOf("abc"));

  auto st = srv->stats();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->files["down"].metadata, 3);
  EXPECT_EQ(st->files["down"].whole, 0);
  EXPECT_EQ(st->files["flaky"].metadata, 3);
  EXPECT_EQ(st->files["flaky"].whole, 3);
}

TEST(hash, cancellation) {
  auto srv = test::startStandIn(manifestOf({
      fileEntry("down", textContent("x"), 8, "",
                R"("faults":[{"endpoint":"whole","status":500}])"),
      fileEntry("stalls-before-headers", textContent("abc"), 8, "",
                R"("faults":[{"endpoint":"whole","delay_ms":20000}])"),
      fileEntry(
          "stalls-mid-body", std::string(R"({"seed":3,"size":1000000})"),
          2000000, "",
          R"("faults":[{"endpoint":"whole","delay_ms":20000,"delay_after":300000}])"),
  }));
  ASSERT_TRUE(srv);
  const downloader d = test::downloaderFor(srv->url(), srv->options());

  {
    SCOPED_TRACE("already cancelled: no attempt");
    const context ctx;
    ctx.cancel();
    auto got = d.hash(ctx, row("down"));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().is(errorKind::canceled));
    EXPECT_EQ(got.error().text(), "context canceled");
  }

  struct testCase {
    std::string_view name, file;
    std::chrono::milliseconds cancelAfter;
    std::int64_t wantMetadata;
  };
  const testCase cases[] = {
      // Attempt 2 fails at about 1 s; the 2 s wait is under way at 1.5 s.
      {"during the wait before a third attempt", "down", 1500ms, 2},
      {"waiting for headers", "stalls-before-headers", 300ms, 1},
      {"in the middle of the body", "stalls-mid-body", 300ms, 1},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    const context ctx;
    std::chrono::steady_clock::time_point cancelledAt;
    std::thread canceller([&] {
      std::this_thread::sleep_for(tc.cancelAfter);
      cancelledAt = std::chrono::steady_clock::now();
      ctx.cancel();
    });
    auto got = d.hash(ctx, row(std::string(tc.file)));
    const auto returnedAt = std::chrono::steady_clock::now();
    canceller.join();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "context canceled");
    EXPECT_TRUE(got.error().is(errorKind::canceled));
    // The latency is recorded, not checked: its target is well under
    // 100 ms, which a loaded machine cannot promise. Without the
    // cancellation the stalls would run into the request limit and be
    // tried again, and the wait would lead to a third attempt; the
    // metadata requests counted below show that neither happened.
    RecordProperty(
        fmt::format("latency_us_{}", tc.file),
        static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(
                             returnedAt - cancelledAt)
                             .count()));
    auto st = srv->stats();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->files[std::string(tc.file)].metadata, tc.wantMetadata);
    ASSERT_TRUE(srv->reset().has_value());
  }
}

// A file large enough for its digests to be spread over helper threads: a
// first attempt cut off mid-body is followed by one with fresh digests that
// come out right, and a cancellation in the middle of the body hands the
// helpers back before hash() returns.
TEST(hash, attemptsOnDigestsSpreadOverThreads) {
  constexpr std::int64_t size = 3 << 20;
  const auto seeded = [size](int seed) {
    return fmt::format(R"({{"seed":{},"size":{}}})", seed, size);
  };
  auto srv = test::startStandIn(manifestOf({
      fileEntry(
          "cut-once", seeded(5), 2 * size, "",
          R"("faults":[{"endpoint":"whole","times":1,"cut_after":1500000}])"),
      fileEntry(
          "stalls", seeded(6), 2 * size, "",
          R"("faults":[{"endpoint":"whole","delay_ms":20000,"delay_after":2000000}])"),
  }));
  ASSERT_TRUE(srv);
  const downloader d = test::downloaderFor(srv->url(), srv->options());
  // As on a machine with every other core idle, however busy this one is.
  digest::pretendFreeCPUs(digest::usableCores());
  struct restore {
    ~restore() { digest::pretendFreeCPUs(std::nullopt); }
  } r;

  auto got = d.hash(context(), row("cut-once"));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, test::digestOf(seededText(5, size)));
  auto st = srv->stats();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->files["cut-once"].whole, 2);
  EXPECT_EQ(digest::helpersLent(), 0);

  const context ctx;
  int lentMidBody = -1;
  std::thread canceller([&] {
    std::this_thread::sleep_for(500ms);
    lentMidBody = digest::helpersLent();
    ctx.cancel();
  });
  auto cancelled = d.hash(ctx, row("stalls"));
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().is(errorKind::canceled));
  EXPECT_EQ(digest::helpersLent(), 0);
  // One worker on a machine with cores to spare takes three helpers.
  if (digest::usableCores() >= 4) {
    EXPECT_EQ(lentMidBody, 3);
  }
}

TEST(hashOnce, slowServerRunsIntoTheTimeLimit) {
  auto srv = test::startStandIn(manifestOf({
      fileEntry("slow-headers", textContent("abc"), 8, "",
                R"("faults":[{"endpoint":"whole","delay_ms":20000}])"),
      fileEntry(
          "slow-body", textContent("abcdef"), 8, "",
          R"("faults":[{"endpoint":"whole","delay_ms":20000,"delay_after":3}])"),
  }));
  ASSERT_TRUE(srv);
  clientOptions opts = test::quickOptions();
  opts.requestTimeout = 400ms;
  const downloader d = test::downloaderFor(srv->url(), srv->options(), opts);
  for (const char* file : {"slow-headers", "slow-body"}) {
    SCOPED_TRACE(file);
    // The stall is fifty times the limit: had the limit not cut the request
    // off, the file would have arrived whole after it.
    auto got = d.hashOnce(context(), row(file));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().text().starts_with("Post \"" + srv->url()))
        << got.error().text();
    EXPECT_TRUE(got.error().text().ends_with(": 请求超时 (400ms)"))
        << got.error().text();
    EXPECT_FALSE(got.error().is(errorKind::canceled));
  }
}

}  // namespace
}  // namespace quillsum::download
