/*
 * Pins down how the tool's log lines and failure causes are read. Two tables drive most of it: one
 * gives readToolLine a line and expects kind, bytes and cause, the other gives classifyCause a
 * cause and expects a systemic kind or nullopt. The summary's counts and the exact match of
 * isCancellation are checked separately. A tool text that changes has to change here and in
 * tool_line.cc together, or its lines are no longer recognised.
 */
#include "supervise/tool_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quillsum::supervise {
namespace {

// Twenty characters with the closing space, which hasStamp requires; without that space every
// stamped line would read as other.
constexpr std::string_view stamp = "2026/12/19 08:25:07 ";

std::string stamped(std::string_view text) {
  return std::string(stamp) + std::string(text);
}

TEST(readToolLine, table) {
  struct testCase {
    std::string_view name, line;
    lineKind want;
    std::int64_t bytes;
    std::string_view cause;
  };
  // Lines stand here without the stamp, which the loop adds. The last four come close to a known
  // text or are no log line at all, and must give other with nothing in bytes or cause.
  const testCase cases[] = {
      {"candidate", "候选 id=7", lineKind::candidate, 0, ""},
      {"updated", "完成 id=1 bytes=8", lineKind::updated, 8, ""},
      {"skipped", "跳过 id=3 记录已变更、已补齐或已删除", lineKind::skipped, 0,
       ""},
      {"hash failed", "失败 id=2 下载/计算: 下载元数据业务状态异常 code=404",
       lineKind::hashFailed, 0, "下载元数据业务状态异常 code=404"},
      {"update failed", "失败 id=2 回填: MySQL server has gone away",
       lineKind::updateFailed, 0, "MySQL server has gone away"},
      {"stop", "停止: context canceled", lineKind::stop, 0, "context canceled"},
      {"bytes not a number", "完成 id=1 bytes=x", lineKind::other, 0, ""},
      {"trailing text", "候选 id=7 more", lineKind::other, 0, ""},
      {"no id", "失败 下载/计算: x", lineKind::other, 0, ""},
      {"usage line", "Usage of quillsum:", lineKind::other, 0, ""},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    const toolLine got = readToolLine(stamped(tc.line));
    EXPECT_EQ(got.kind, tc.want);
    EXPECT_EQ(got.bytes, tc.bytes);
    EXPECT_EQ(got.cause, tc.cause);
  }
  // Without the time stamp a line is not the tool's log line.
  EXPECT_EQ(readToolLine("完成 id=1 bytes=8").kind, lineKind::other);
  // The right length but dashes for slashes: hasStamp refuses it at the fifth character.
  EXPECT_EQ(readToolLine("2026-12-19 08:25:07 完成 id=1 bytes=8").kind,
            lineKind::other);
}

TEST(readToolLine, summary) {
  const toolLine got =
      readToolLine(stamped("汇总 dry_run=false 候选=9 已更新=1 失败=8 跳过=0"));
  // Ends the test on a wrong kind, since the counts below would then mean nothing.
  ASSERT_EQ(got.kind, lineKind::summary);
  EXPECT_FALSE(got.summary.dryRun);
  // The four counts differ, so two of them read into each other's field would show.
  EXPECT_EQ(got.summary.found, 9);
  EXPECT_EQ(got.summary.updated, 1);
  EXPECT_EQ(got.summary.failed, 8);
  EXPECT_EQ(got.summary.skipped, 0);
  const toolLine dry = readToolLine(
      stamped("汇总 dry_run=true 候选=250 已更新=0 失败=0 跳过=0"));
  ASSERT_EQ(dry.kind, lineKind::summary);
  EXPECT_TRUE(dry.summary.dryRun);
  EXPECT_EQ(dry.summary.found, 250);
  // dry_run takes only true or false; the counts after it are well formed, so that word alone
  // makes the line other.
  EXPECT_EQ(readToolLine(stamped("汇总 dry_run=maybe 候选=1 已更新=0 失败=0 "
                                 "跳过=0"))
                .kind,
            lineKind::other);
}

// The causes as the tool printed them against the stand-in's fault modes,
// a closed port and a TLS port that does not answer TLS (and, for name
// resolution, what libcurl says when the resolver refuses).
TEST(classifyCause, table) {
  // Named once because the time-out case expects it back as the key, character for character.
  const std::string metadataURL =
      "http://127.0.0.1:44761/file/component/v1/files/"
      "get-download-file-chunk-by-file-name";
  struct testCase {
    std::string_view name;
    std::string cause;
    std::optional<systemicCause> want;
  };
  const systemicCause auth{.kind = systemicKind::authentication, .key = ""};
  const systemicCause conn{.kind = systemicKind::connection, .key = ""};
  const systemicCause tls{.kind = systemicKind::tls, .key = ""};
  const systemicCause dns{.kind = systemicKind::nameResolution, .key = ""};
  // The causes that must give nullopt guard against matching too much. The platform message naming
  // SSL starts with a path, not with Post, so splitTransport refuses it before its words are
  // searched; the cut body is a transport failure whose detail holds none of the known texts.
  const testCase cases[] = {
      {"wrong key",
       "/file/component/v1/files/get-download-file-chunk-by-file-name HTTP 401",
       auth},
      {"forbidden",
       "/file/component/v1/files/get-download-file-chunk-by-file-name HTTP 403",
       auth},
      {"signature error in a 200 reply",
       "/file/component/v1/files/download-by-file-name: 平台下载业务错误 "
       "code=401 message=\"签名无效\"",
       auth},
      {"metadata code 401", "下载元数据业务状态异常 code=401", auth},
      {"closed port",
       "Post \"http://127.0.0.1:1/file/component/v1/files/"
       "get-download-file-chunk-by-file-name\": Failed to connect to "
       "127.0.0.1 port 1 after 0 ms: Couldn't connect to server",
       conn},
      {"reset",
       "Post \"" + metadataURL + "\": Recv failure: Connection reset by peer",
       conn},
      {"closed before a reply", "Post \"" + metadataURL + "\": 响应没有状态行",
       conn},
      {"TLS port not answering TLS",
       "Post \"https://127.0.0.1:44761/file/component/v1/files/"
       "get-download-file-chunk-by-file-name\": TLS 握手超时 (10s)",
       tls},
      {"certificate",
       "Post \"" + metadataURL +
           "\": SSL certificate problem: self-signed certificate",
       tls},
      {"name",
       "Post \"http://fw.example/x\": Could not resolve host: fw.example", dns},
      {"time-out", "Post \"" + metadataURL + "\": 请求超时 (1s)",
       systemicCause{.kind = systemicKind::timeout, .key = metadataURL}},
      // Per row: the file, its length, its content.
      {"missing file", "下载元数据业务状态异常 code=404", std::nullopt},
      {"length", "下载长度不符: got=7 expected=8", std::nullopt},
      {"business error",
       "/file/component/v1/files/download-by-file-name: 平台下载业务错误 "
       "code=500 message=\"busy\"",
       std::nullopt},
      {"status 500",
       "/file/component/v1/files/get-download-file-chunk-by-file-name HTTP 500",
       std::nullopt},
      {"cut body",
       "Post \"http://127.0.0.1:44761/file/component/v1/files/"
       "download-by-file-name\": transfer closed with 6 bytes remaining to "
       "read",
       std::nullopt},
      {"a platform message that names SSL is still the platform's",
       "/file/component/v1/files/download-by-file-name: 平台下载业务错误 "
       "code=500 message=\"SSL Connection refused\"",
       std::nullopt},
      {"empty fields", "bucket_name、file_path、file_name 不能为空",
       std::nullopt},
      {"cancellation", "context canceled", std::nullopt},
  };
  for (const testCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The comparison covers the key too: a time-out with the right kind but another URL fails.
    EXPECT_EQ(classifyCause(tc.cause), tc.want);
  }
  EXPECT_TRUE(isCancellation("context canceled"));
  // The words at the end of a longer text do not count; the cause has to be equal as a whole.
  EXPECT_FALSE(isCancellation("读取待处理记录: context canceled"));
}

}  // namespace
}  // namespace quillsum::supervise
