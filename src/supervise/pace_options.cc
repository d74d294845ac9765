/*
 * Reads the pacing options in two steps. declarePaceFlags binds the flags to the fields of a
 * paceOptions, and once the flag set has been parsed, checkPaceOptions turns the two cap texts
 * into schedules and checks the replica settings. any() looks at the schedules, so it is
 * meaningful only after that check.
 */
#include "supervise/pace_options.h"

#include "common/format.h"
#include "common/host_port.h"

namespace quillsum::supervise {

// A cap given as "off" counts as not given. maxReplicaLag needs no look, since it is refused
// without a replica.
bool paceOptions::any() const {
  return !rows.off() || !bytes.off() || !pauseFile.empty() || !replicas.empty();
}

void declarePaceFlags(flagSet& fs, paceOptions& p) {
  fs.stringVar(&p.rowsText, "max_rows_per_second", "",
               "每秒最多开始多少行；也可为时间表，如 \"08:00,50 19:00,off\"");
  fs.stringVar(&p.bytesText, "max_bytes_per_second", "",
               "所有下载合计每秒最多多少字节（可带 K、M、G 后缀）；也可为时间"
               "表，如 \"08:00,10M 19:00,off\"");
  fs.stringVar(&p.pauseFile, "pause_file", "",
               "此文件存在期间不开始新的行，进行中的行照常完成");
  fs.listVar(&p.replicas, "replica",
             "从库 HOST:PORT，可重复；任一从库延迟超过 max_replica_lag "
             "时不开始新的行（账号取自环境变量 QUILLSUM_REPLICA_USER、"
             "QUILLSUM_REPLICA_PASSWORD）");
  fs.intVar(&p.maxReplicaLag, "max_replica_lag", 0,
            "从库允许的最大延迟秒数，与 replica 一起使用");
}

result<void> checkPaceOptions(const flagSet& fs, paceOptions& p) {
  result<capSchedule> rows = parseCapSchedule(p.rowsText, false);
  if (!rows) {
    return std::unexpected(error::wrap("max_rows_per_second", rows.error()));
  }
  result<capSchedule> bytes = parseCapSchedule(p.bytesText, true);
  if (!bytes) {
    return std::unexpected(error::wrap("max_bytes_per_second", bytes.error()));
  }
  // Stored only when both texts are valid, so a bad one changes neither schedule.
  p.rows = *rows;
  p.bytes = *bytes;
  for (const std::string& r : p.replicas) {
    std::expected<hostPort, hostPortFault> parts = parseHostPort(r);
    if (!parts || parts->host.empty() || !portNumber(parts->port)) {
      return fail(fmt::format("replica {} 无效：应为 HOST:PORT", quote(r)));
    }
  }
  // Asks whether the flag was given, not for its value, so an explicit 0 is refused too.
  if (p.replicas.empty() && fs.given("max_replica_lag")) {
    return fail("max_replica_lag 须与 replica 一起使用");
  }
  if (!p.replicas.empty() && p.maxReplicaLag <= 0) {
    return fail("replica 须与大于零的 max_replica_lag 一起使用");
  }
  return {};
}

}  // namespace quillsum::supervise
