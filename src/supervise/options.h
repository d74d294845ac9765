#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "flags/flags.h"
#include "supervise/pace_options.h"

namespace quillsum::supervise {

// The supervisor's settings. Everything after "--" belongs to the tool.
struct options {
  std::string tool;  // as given; empty: found by findTool
  std::string lockFile;
  std::string metricsFile;
  std::int64_t metricsInterval = 5;   // seconds
  std::string pushURL;                // a Pushgateway; empty: no push
  std::int64_t deadline = 0;          // seconds; 0: none
  std::int64_t breakerRows = 10;      // 0: off
  std::int64_t progressInterval = 0;  // seconds; 0: off
  bool countFirst = false;
  // The database's TLS files, handed to the tool in the channel's hello
  // (absolute paths; the tool checks and opens them, this program never
  // reads them). All empty: the tool connects as it does alone.
  std::string mysqlTLSCA;
  std::string mysqlTLSCert;
  std::string mysqlTLSKey;
  std::string mysqlServerPublicKey;
  paceOptions pace;
  bool version = false;  // print the version and stop
  std::vector<std::string> toolArgs;
};

// Reads the supervisor's options in the tool's style ("-name value",
// "--name=value"); problems and the usage go to out. A help request fails
// with errorKind::helpRequested.
result<options> parseOptions(std::span<const std::string> args,
                             const flagSet::outputSink& out);

// The owner_id the tool's options give (the last one, as the tool takes
// it), for the metrics' label; nullopt when they give none.
std::optional<std::string> toolOwnerID(const std::vector<std::string>& args);

// The program to start: tool when given (looked up on PATH when it has no
// slash), else "quillsum" beside this program (an installed pair), else
// the one of the same build tree (src/main/quillsum beside our
// src/supervise/), else on PATH. A supervisor of one build never runs the
// tool of another while its own is there.
result<std::string> findTool(const std::string& tool);

}  // namespace quillsum::supervise
