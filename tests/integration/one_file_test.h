#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "common/format.h"
#include "testing/daemon.h"
#include "testing/mariadb_server.h"
#include "testing/stand_in_manifest.h"
#include "testing/stand_in_server.h"
#include "testing/whole_run.h"

namespace quillsum {

// Whole runs over a single file for row 1: each test gets a fresh table
// (dropping it drops any trigger a test left on it) and a scratch folder of
// its own; serveOne starts the stand-in for that one file.
class oneFileTest : public ::testing::Test {
 protected:
  static constexpr std::string_view ownerID = "1817807339049136130";
  static constexpr std::string_view content = "firmware bytes";

  oneFileTest(std::string_view scratchPrefix, testing::runKeys runKeys)
      : prefix(scratchPrefix), keys(runKeys) {}

  void SetUp() override {
    db = &testing::mariadbEnvironment::server();
    result<void> made = db->recreateFirmwareTable();
    ASSERT_TRUE(made.has_value()) << made.error().text();
    auto dir = testing::makeScratchDir(prefix);
    ASSERT_TRUE(dir.has_value()) << dir.error().text();
    workDir = *dir;
  }

  void TearDown() override {
    platform.reset();
    testing::removeScratchDir(workDir);
  }

  // Serves content for row 1, with the stand-in's fault rules (JSON) and,
  // unless empty, its raw metadata reply (as a JSON string literal).
  void serveOne(std::string_view faults, std::string_view metadataJSON = "") {
    const std::string path = workDir + "/a.bin";
    std::ofstream(path, std::ios::binary) << content;
    std::string entry = testing::manifestEntry("a.bin", 1 << 20, path, faults);
    if (!metadataJSON.empty()) {
      entry.insert(entry.size() - 1,
                   fmt::format(R"(,"metadata":{})", metadataJSON));
    }
    auto started = testing::standInServer::start(testing::manifestOf({entry}),
                                                 testing::standInFor(keys));
    ASSERT_TRUE(started.has_value()) << started.error().text();
    platform = std::move(*started);
    ASSERT_TRUE(
        db->exec(testing::firmwareRowSQL(1, ownerID, "a.bin", "'key-a.bin'"))
            .has_value());
  }

  const std::string prefix;
  const testing::runKeys keys;
  testing::mariadbServer* db = nullptr;
  std::unique_ptr<testing::standInServer> platform;
  std::string workDir;
};

}  // namespace quillsum
