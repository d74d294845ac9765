#include "download/metadata.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "download/downloader.h"
#include "download/test_support.h"

namespace quillsum::download {
namespace {

// The code follows exactly as the reply wrote it, so text 00 shows up with its quotes and an
// absent code leaves nothing after the equals sign.
const std::string badStatus = "下载元数据业务状态异常 code=";
const std::string badSize = "下载元数据缺少有效的 file_size/chunk_size";
const std::string undecodable = "解析下载元数据: ";

// Metadata replies (raw text) for a three-byte file and what an attempt
// makes of them. A wantError ending in ": " is a prefix.
TEST(hashOnce, metadataReplies) {
  struct testCase {
    std::string_view name;
    std::string reply;
    std::string wantError;  // empty: the file is hashed
  };
  const std::string data =
      R"("data":{"file_size":3,"chunk_size":8,"file_key":"k"})";
  // Exactly 1 MiB of blanks. Inside a string member it pushes the closing quote past the first
  // MiB, and the reply is expected to fail; after the closing brace it leaves the value itself
  // short, and the reply is accepted.
  const std::string pad(1 << 20, ' ');
  // Repeated members apply in order, so file_size 9 then 3 gives 3, while 3 then null gives none.
  // 9223372036854775808 is one more than int64 can hold. A reply without file_key still succeeds,
  // as the mixed-case one shows.
  const testCase cases[] = {
      {"code 0", R"({"code":0,)" + data + "}", ""},
      {"code text 0", R"({"code":"0",)" + data + "}", ""},
      {"other members ignored",
       R"({"x":[1,{"y":null}],"code":0,)" + data + R"(,"z":1})", ""},
      {"anything after the value is ignored",
       R"({"code":0,)" + data + "} trailing {garbage", ""},
      {"code text 00", R"({"code":"00",)" + data + "}", badStatus + "\"00\""},
      {"code 0.0", R"({"code":0.0,)" + data + "}", badStatus + "0.0"},
      {"code -0", R"({"code":-0,)" + data + "}", badStatus + "-0"},
      {"code escaped 0", R"({"code":"\u0030",)" + data + "}",
       badStatus + "\"\\u0030\""},
      {"code null", R"({"code":null,)" + data + "}", badStatus + "null"},
      {"code absent", "{" + data + "}", badStatus},
      {"code 500 with blanks", R"({"code" :  500 ,)" + data + "}",
       badStatus + "500"},
      {"code object raw", R"({"code":{"a": 1},)" + data + "}",
       badStatus + "{\"a\": 1}"},
      {"later code wins", R"({"code":1,"code":0,)" + data + "}", ""},
      {"top-level null", "null", badStatus},
      {"names match without regard to case",
       R"({"Code":0,"DATA":{"File_Size":3,"chunk_SIZE":8}})", ""},
      {"file_size null",
       R"({"code":0,"data":{"file_size":null,"chunk_size":8}})", badSize},
      {"file_size absent", R"({"code":0,"data":{"chunk_size":8}})", badSize},
      {"file_size negative",
       R"({"code":0,"data":{"file_size":-1,"chunk_size":8}})", badSize},
      {"chunk_size 0", R"({"code":0,"data":{"file_size":3,"chunk_size":0}})",
       badSize},
      {"chunk_size null",
       R"({"code":0,"data":{"file_size":3,"chunk_size":null}})", badSize},
      {"chunk_size negative",
       R"({"code":0,"data":{"file_size":3,"chunk_size":-4}})", badSize},
      {"data null", R"({"code":0,"data":null})", badSize},
      {"data absent", R"({"code":0})", badSize},
      {"later file_size wins",
       R"({"code":0,"data":{"file_size":9,"file_size":3,"chunk_size":8}})", ""},
      {"later null file_size wins",
       R"({"code":0,"data":{"file_size":3,"file_size":null,"chunk_size":8}})",
       badSize},
      {"file_size with fraction",
       R"({"code":0,"data":{"file_size":3.0,"chunk_size":8}})", undecodable},
      {"file_size with exponent",
       R"({"code":0,"data":{"file_size":3e0,"chunk_size":8}})", undecodable},
      {"file_size as text",
       R"({"code":0,"data":{"file_size":"3","chunk_size":8}})", undecodable},
      {"file_size past int64",
       R"({"code":0,"data":{"file_size":9223372036854775808,"chunk_size":8}})",
       undecodable},
      {"chunk_size as bool",
       R"({"code":0,"data":{"file_size":3,"chunk_size":true}})", undecodable},
      {"file_key a number",
       R"({"code":0,"data":{"file_size":3,"chunk_size":8,"file_key":5}})",
       undecodable},
      {"data an array", R"({"code":0,"data":[]})", undecodable},
      {"top-level array", "[]", undecodable},
      {"not JSON", "oops", undecodable},
      {"empty", "", undecodable},
      {"cut off", R"({"code":0,"data":{)", undecodable},
      {"bad escape", R"({"code":"\x"})", undecodable},
      {"value beyond the first MiB",
       R"({"code":0,)" + data + ",\"pad\":\"" + pad + "\"}", undecodable},
      {"value within the first MiB, blanks after",
       R"({"code":0,)" + data + "}" + pad, ""},
      {"deep nesting is scanned, not recursed",
       R"({"code":0,"x":)" + std::string(100000, '[') +
           std::string(100000, ']') + "," + data + "}",
       ""},
  };
  std::vector<std::string> files;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The index in the name ties a file to its case; the second loop asks for the same name. The
    // content is "abc" throughout, which is why accepted replies end up with file_size 3.
    files.push_back(
        test::fileEntry(fmt::format("f{}", i), test::textContent("abc"), 8, "",
                        R"("metadata":)" + test::json(cases[i].reply)));
  }
  auto srv = test::startStandIn(test::manifestOf(files));
  ASSERT_TRUE(srv);
  const downloader d = test::downloaderFor(srv->url(), srv->options());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const testCase& tc = cases[i];
    SCOPED_TRACE(tc.name);
    auto got = d.hashOnce(context(), test::row(fmt::format("f{}", i)));
    if (tc.wantError.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, test::digestOf("abc"));
      // got holds no error on this path, so the checks below must be skipped.
      continue;
    }
    ASSERT_FALSE(got.has_value());
    // badStatus ends in an equals sign and badSize in a name, so only the undecodable cases take
    // the prefix branch.
    if (tc.wantError.ends_with(": ")) {
      EXPECT_TRUE(got.error().text().starts_with(tc.wantError))
          << got.error().text();
      EXPECT_GT(got.error().text().size(), tc.wantError.size());
    } else {
      EXPECT_EQ(got.error().text(), tc.wantError);
    }
  }
}

TEST(decodeMetadata, waitsForTheRestOfAValue) {
  // The cut falls inside a member name. The result must succeed while the optional within it is
  // empty: more input is needed, but nothing has failed.
  auto partial = decodeMetadata(R"({"code":0,"data":{"file_si)", false);
  ASSERT_TRUE(partial.has_value());
  EXPECT_FALSE(partial->has_value());
  // Unlike an object, a number has no closing character, so its end shows only with the next byte
  // or the end of input.
  auto number = decodeMetadata("12", false);
  ASSERT_TRUE(number.has_value());
  EXPECT_FALSE(number->has_value()) << "more digits may follow";
  // The x after the closing brace must not matter, even though atEOF is false.
  auto done = decodeMetadata(
      R"({"code":"0","data":{"file_size":0,"chunk_size":1}}x)", false);
  ASSERT_TRUE(done.has_value());
  ASSERT_TRUE(done->has_value());
  EXPECT_EQ((*done)->code, "\"0\"");
  // A written 0 has to come back as 0; an empty optional would fail this comparison.
  EXPECT_EQ((*done)->fileSize, 0);
  EXPECT_EQ((*done)->chunkSize, 1);
  EXPECT_EQ((*done)->fileKey, "");
}

}  // namespace
}  // namespace quillsum::download
