#include "download/request.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "download/digest/signing.h"
#include "download/downloader.h"
#include "download/http/client.h"
#include "download/test_support.h"

namespace quillsum::download {
namespace {

using namespace std::chrono_literals;

TEST(encodeJSON, fileRequestEscaping) {
  struct testCase {
    std::string_view name;
    std::string text;       // put into file_name
    std::string_view want;  // how file_name is written
  };
  const testCase cases[] = {
      {"plain", "fw.bin", R"("fw.bin")"},
      {"empty", "", R"("")"},
      {"ampersand escaped, equals sign raw", "a&b=c", R"("a\u0026b=c")"},
      {"angle brackets", "<x>", R"("\u003cx\u003e")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"newline, return, tab", "\n\r\t", R"("\n\r\t")"},
      {"other controls", std::string("\x01\x08\x0c\x1f", 4),
       R"("\u0001\u0008\u000c\u001f")"},
      {"NUL", std::string("a\0b", 3), R"("a\u0000b")"},
      {"DEL stays raw", "\x7f", "\"\x7f\""},
      {"line and paragraph separators", "a\u2028b\u2029",
       R"("a\u2028b\u2029")"},
      {"Chinese stays raw", "固件", "\"固件\""},
      {"emoji stays raw", "\U0001F600", "\"\U0001F600\""},
      {"invalid byte",
       "a\xff"
       "b",
       R"("a\ufffdb")"},
      {"cut-off sequence, one per byte", "\xe4\xb8", R"("\ufffd\ufffd")"},
      {"overlong form", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"surrogate in UTF-8", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    const fileRequest r{.BucketName = "b",
                        .StorageZone = "z",
                        .FilePath = "/p",
                        .FileName = tc.text};
    // file_name comes last in the body, so the expected text is a fixed front, want and a closing
    // brace.
    EXPECT_EQ(
        encodeJSON(r),
        std::string(
            R"({"bucket_name":"b","storage_zone":"z","file_path":"/p","file_name":)") +
            std::string(tc.want) + "}");
  }
}

TEST(encodeJSON, memberOrderAndIntegers) {
  EXPECT_EQ(
      encodeJSON(fileRequest{}),
      R"({"bucket_name":"","storage_zone":"","file_path":"","file_name":""})");
  // 9007199254740993 is 2^53 + 1, which a double would round to 9007199254740992, and
  // 9223372036854775807 is the int64 maximum; both must keep every digit.
  EXPECT_EQ(
      encodeJSON(chunkRequest{.BucketName = "b",
                              .StorageZone = "z",
                              .FileKey = "k&1",
                              .StartPos = 9007199254740993,
                              .EndPos = 9223372036854775807,
                              .DownloadFileName = "12"}),
      R"({"bucket_name":"b","storage_zone":"z","file_key":"k\u00261","start_pos":9007199254740993,"end_pos":9223372036854775807,"download_file_name":"12"})");
}

TEST(signingText, concatenatesWithoutEscaping) {
  const std::string text = signingText("/x/y", R"({"a":"b\u0026c"})", "ak=1&",
                                       "s&k", "1700000000123", "own er");
  EXPECT_EQ(
      text,
      R"(/x/y?body_data={"a":"b\u0026c"}&header_access_key=ak=1&&header_secret_key=s&k&header_timestamp=1700000000123&header_user_id=own er)");
  // A known vector: lowercase hex of the digest.
  auto sig = sha256Hex("abc");
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(*sig,
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The stand-in recomputes every signature with its own code; a request it
// accepts was signed right, whatever the names hold.
TEST(post, signedRequestsAreAcceptedAndWrongKeysRefused) {
  const std::string tricky = "a&b=c<d>\u2028\xff固件.bin";
  auto srv = test::startStandIn(test::manifestOf({
      test::fileEntry(tricky, test::textContent("hello"), 1024),
  }));
  ASSERT_TRUE(srv);
  const context ctx;
  const fileRequest body{.BucketName = "b",
                         .StorageZone = "z",
                         .FilePath = "/fw",
                         .FileName = tricky};
  const std::string whole = "/file/component/v1/files/download-by-file-name";

  const downloader good = test::downloaderFor(srv->url(), srv->options());
  auto first = good.post(ctx, whole, body);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(first->status(), 200);
  first->close();
  // Lets the clock move on, so two otherwise equal requests carry different timestamps; the
  // inequality checks near the end depend on it.
  std::this_thread::sleep_for(2ms);
  auto second = good.post(ctx, whole, body);
  ASSERT_TRUE(second.has_value()) << second.error().text();
  second->close();

  // Only the secret differs from the server's options, so the access key still matches and the
  // refusal comes down to the signature.
  testing::standInOptions wrong = srv->options();
  wrong.secretKey = "not-the-secret";
  const downloader bad = test::downloaderFor(srv->url(), wrong);
  auto refused = bad.post(ctx, whole, body);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), whole + " HTTP 401");

  auto st = srv->stats();
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->rejected, 1);
  // The refused request is logged too, which makes three.
  ASSERT_EQ(st->log.size(), 3u);
  // The file was found by its name: the body carried it intact, the
  // invalid byte as U+FFFD.
  EXPECT_EQ(st->log[0].file, "a&b=c<d>\u2028\ufffd固件.bin");
  EXPECT_EQ(st->log[0].body, encodeJSON(body));

  std::vector<std::string> timestamps, signatures;
  for (const auto& rec : st->log) {
    std::vector<std::string> names;
    for (const auto& [name, value] : rec.headers) {
      // The secret only ever travels inside the digest.
      EXPECT_EQ(value.find("test-secret"), std::string::npos) << name;
      EXPECT_EQ(value.find("not-the-secret"), std::string::npos) << name;
      if (name == "X-Timestamp") timestamps.push_back(value);
      if (name == "X-Signature") signatures.push_back(value);
      // Only these headers enter the list, so others an HTTP client adds, such as Host, do not
      // upset the exact comparison after the loop.
      if (name.starts_with("X-") || name == "Content-Type")
        names.push_back(name);
      EXPECT_NE(name, "Accept-Encoding");
      EXPECT_NE(name, "Accept");
      EXPECT_NE(name, "Expect");
      EXPECT_NE(name, "Cookie");
    }
    EXPECT_EQ(rec.body.find("secret"), std::string::npos);
    // Compares order and count as well as names, so a repeated or moved header fails.
    EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "X-Access-Key",
                                               "X-Timestamp", "X-User-Id",
                                               "X-Signature"}));
  }
  ASSERT_EQ(timestamps.size(), 3u);
  EXPECT_NE(timestamps[0], timestamps[1]);
  // Path, body and keys are the same in both requests, so the difference can come only from the
  // timestamp.
  EXPECT_NE(signatures[0], signatures[1]);
  for (const std::string& s : signatures) {
    // SHA-256 gives 32 bytes, written as two hex digits each.
    EXPECT_EQ(s.size(), 64u);
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
}

TEST(post, emptyOwnerIsSentAsAnEmptyHeader) {
  auto srv = test::startStandIn(
      test::manifestOf({test::fileEntry("f", test::textContent("x"), 8)}));
  ASSERT_TRUE(srv);
  // The keys match the server's and only owner is empty, so the hash below has to succeed.
  const downloader d({.apiURL = srv->url(),
                      .accessKey = srv->options().accessKey,
                      .secretKey = srv->options().secretKey,
                      .owner = ""},
                     test::clientFor());
  auto got = d.hash(context(), test::row("f"));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  auto st = srv->stats();
  ASSERT_TRUE(st.has_value());
  ASSERT_FALSE(st->log.empty());
  // Without this flag a header dropped for being empty would go unnoticed, since the check on its
  // value would never run.
  bool seen = false;
  for (const auto& [name, value] : st->log.front().headers) {
    if (name == "X-User-Id") {
      seen = true;
      EXPECT_EQ(value, "");
    }
  }
  EXPECT_TRUE(seen);
}

TEST(post, statusOtherThan200IsRefused) {
  struct testCase {
    std::string_view name;
    std::string fault;
    std::string_view want;
  };
  // 201 comes with a body and is refused all the same. The 302 points at a path on the same
  // server, so a followed redirect would show up as a second request.
  const testCase cases[] = {
      {"500", R"({"status":500})", "HTTP 500"},
      {"201", R"({"status":201,"body":"{}"})", "HTTP 201"},
      {"204", R"({"status":204})", "HTTP 204"},
      {"302 is not followed",
       R"({"status":302,"location":"/file/component/v1/files/download-by-file-name"})",
       "HTTP 302"},
      {"404", R"({"status":404})", "HTTP 404"},
  };
  const std::string path =
      "/file/component/v1/files/get-download-file-chunk-by-file-name";
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new server for each case keeps its fault and its request count apart from the others.
    auto srv = test::startStandIn(
        test::manifestOf({test::fileEntry("f", test::textContent("x"), 1024, "",
                                          R"("faults":[)" + tc.fault + "]")}));
    ASSERT_TRUE(srv);
    const downloader d = test::downloaderFor(srv->url(), srv->options());
    auto r = d.post(context(), path,
                    fileRequest{.BucketName = "b",
                                .StorageZone = "z",
                                .FilePath = "/fw",
                                .FileName = "f"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), path + " " + std::string(tc.want));
    auto st = srv->stats();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->requests, 1) << "a redirect must not be followed";
  }
}

}  // namespace
}  // namespace quillsum::download
