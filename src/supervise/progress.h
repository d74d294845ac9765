#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quillsum::supervise {

// "进度 已处理=D/T 速率=R 行/秒 预计剩余=E" for done rows of total after
// elapsed seconds; without a total, done and the rate only. The time left
// is the rows left at the rate so far, in the tool's duration form ("2m5s").
std::string progressText(std::int64_t done, std::optional<std::int64_t> total,
                         double elapsed);

}  // namespace quillsum::supervise
