// Measures, on a throwaway MariaDB over loopback:
//  - the cost of one candidate page near the start and near the end of a
//    table of `rows` rows, for the index layouts an operator may have;
//  - the cost of every page of a whole run over a table that one owner
//    holds entirely, and the plan the server picks for each page, with
//    the remedies an operator has for a bad plan;
//  - guarded updates per second with 1, 4 and 16 threads.
// Usage: database_bench [rows [section]]   rows defaults to 1000000;
// section is layouts, run, updates or all (the default, which is those
// three), or batch. Prints Markdown.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/format.h"
#include "database/mysql/library_scope.h"
#include "database/store.h"
#include "testing/mariadb_server.h"

namespace quillsum {
namespace {

using clock_type = std::chrono::steady_clock;
using testing::mariadbServer;

constexpr std::int64_t pageSize = 500;

bool check(const result<void>& r, const char* what) {
  if (!r) std::fprintf(stderr, "%s: %s\n", what, r.error().text().c_str());
  return r.has_value();
}

// A fresh table from sql/t_firmware.sql in the shape these figures were
// measured in: create_user of the given SQL type, VARCHAR digests, nullable
// times, and the primary key as its only index, since each layout adds its
// own.
result<void> makeTable(const mariadbServer& server,
                       std::string_view ownerType) {
  result<void> made = server.recreateFirmwareTable();
  if (!made) return made;
  return server.exec(fmt::format(
      "ALTER TABLE t_firmware DROP INDEX idx_create_user_id, MODIFY create_user {} "
      "NOT NULL, MODIFY file_key VARCHAR(255) NULL, MODIFY file_md5 "
      "VARCHAR(32) NULL, MODIFY file_sha1 VARCHAR(40) NULL, MODIFY "
      "file_sha256 VARCHAR(64) NULL, MODIFY file_sha512 VARCHAR(128) NULL, "
      "MODIFY modify_time DATETIME(3) NULL",
      ownerType));
}

// How the rows are spread: `owner` and `digest` are SQL over seq, the id.
struct spread {
  const char* name;
  const char* owner;
  const char* digest;  // NULL makes the row a candidate
};
// One row in ten belongs to owner 42; of those, two in three lack a digest.
constexpr spread dense = {
    "dense", "IF(seq % 10 = 0, '42', CONCAT('u', seq % 97))",
    "IF(seq % 20 = 0 OR seq % 3 = 0, NULL, REPEAT('f', 32))"};
// The same owners, but only one of the owner's rows in a hundred lacks a
// digest: a rerun after most of the work is done.
constexpr spread sparse = {"sparse",
                           "IF(seq % 10 = 0, '42', CONCAT('u', seq % 97))",
                           "IF(seq % 1000 = 0, NULL, REPEAT('f', 32))"};
constexpr spread allCandidates = {"all", "'42'", "NULL"};

std::string fillSQL(std::int64_t rows, const spread& sp) {
  std::string owner = sp.owner, digest = sp.digest;
  return fmt::format(
      "INSERT INTO t_firmware SELECT seq, {0}, 'zone-a', 'bucket-1', "
      "CONCAT('/firmware/', seq DIV 1000, '/'), CONCAT('fw-', seq, '.bin'), "
      "CONCAT('key-', seq), {1}, REPEAT('a', 40), REPEAT('b', 64), "
      "REPEAT('c', 128), TIMESTAMP'2024-01-01 00:00:00.000' + INTERVAL seq "
      "SECOND FROM seq_1_to_{2}",
      owner, digest, rows);
}

double medianMS(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The median time of loadBatch after `cursor` over `repeats` calls, and
// the rows the page held.
struct pageCost {
  double ms = -1;
  std::size_t rows = 0;
};

pageCost pageMS(const context& ctx, const database::store& s,
                std::optional<std::int64_t> cursor, int repeats) {
  std::vector<double> times;
  pageCost cost;
  for (int i = 0; i < repeats; ++i) {
    auto began = clock_type::now();
    auto page = s.loadBatch(ctx, cursor, pageSize);
    auto took = clock_type::now() - began;
    if (!page) {
      std::fprintf(stderr, "loadBatch: %s\n", page.error().text().c_str());
      return {};
    }
    cost.rows = page->size();
    times.push_back(std::chrono::duration<double, std::milli>(took).count());
  }
  cost.ms = medianMS(times);
  return cost;
}

std::string explain(const mariadbServer& server, std::int64_t cursor,
                    const char* optimizer) {
  auto rows = server.query(fmt::format(
      "SET SESSION optimizer_switch = '{}'; EXPLAIN SELECT id FROM t_firmware "
      "WHERE create_user = '42' AND "
      "(TRIM(COALESCE(file_md5, '')) = '') AND id > {} ORDER BY id LIMIT {}",
      optimizer, cursor, pageSize));
  if (!rows || rows->empty()) return "?";
  const auto& r =
      (*rows)[0];  // id select_type table type keys key len ref rows Extra
  return fmt::format("type={} key={} rows={} {}", r[3].text,
                     r[5].present ? r[5].text : "NULL", r[8].text, r[9].text);
}

// A pool of fresh sessions (two connections) and the store of owner 42.
struct ownerStore {
  database::mysql::pool db;
  database::store s;
};

std::optional<ownerStore> openOwnerStore(
    const context& ctx, const database::mysql::poolOptions& opts) {
  auto db = database::mysql::pool::open(opts);
  if (!db) return std::nullopt;
  db->setLimits(2, 2, std::chrono::minutes(5));
  auto s = database::newStore(ctx, *db, "42");
  if (!s) {
    std::fprintf(stderr, "newStore: %s\n", s.error().text().c_str());
    return std::nullopt;
  }
  return ownerStore{.db = std::move(*db), .s = std::move(*s)};
}

int pageBenchmark(const mariadbServer& server,
                  const database::mysql::poolOptions& opts, std::int64_t rows,
                  const spread& sp) {
  context ctx;
  if (!check(makeTable(server, "VARCHAR(64)"), "create")) return 1;
  auto began = clock_type::now();
  if (!check(server.exec(fillSQL(rows, sp)), "fill")) return 1;
  std::fprintf(
      stderr, "filled %lld rows in %.1fs\n", static_cast<long long>(rows),
      std::chrono::duration<double>(clock_type::now() - began).count());
  auto candidates = server.query(
      "SELECT COUNT(*), MAX(id) FROM t_firmware WHERE create_user = '42' AND "
      "file_md5 IS NULL");
  if (!candidates) return 1;
  std::printf(
      "\n%s table: %lld rows, %s candidates of owner 42 (max id %s); pages "
      "of %lld, median of 15 calls.\n\n",
      sp.name, static_cast<long long>(rows), (*candidates)[0][0].text.c_str(),
      (*candidates)[0][1].text.c_str(), static_cast<long long>(pageSize));

  struct layout {
    const char* name;
    const char* ddl;  // added on top of the previous layout
    // The server's optimizer_switch for this layout's sessions; MariaDB
    // appends the primary key to secondary indexes ("extended keys") by
    // default, which makes INDEX (create_user) act as (create_user, id).
    const char* optimizer;
  };
  const layout layouts[] = {
      {"primary key only", nullptr, "extended_keys=on"},
      {"+ INDEX (create_user)",
       "ALTER TABLE t_firmware ADD INDEX by_user (create_user)",
       "extended_keys=on"},
      {"+ INDEX (create_user), extended_keys=off", nullptr,
       "extended_keys=off"},
      {"+ INDEX (create_user, id)",
       "ALTER TABLE t_firmware DROP INDEX by_user, ADD INDEX by_user_id "
       "(create_user, id)",
       "extended_keys=on"},
  };
  // Near the end still leaves more than a page of candidates ahead.
  std::int64_t nearStart = rows / 100, nearEnd = rows - rows / 50;
  std::printf(
      "| index layout | first page ms (rows) | after id %lld ms (rows) | after "
      "id %lld ms (rows) | plan near the end |\n|---|---|---|---|---|\n",
      static_cast<long long>(nearStart), static_cast<long long>(nearEnd));
  for (const layout& l : layouts) {
    if (l.ddl && !check(server.exec(l.ddl), l.name)) return 1;
    if (!check(server.exec("ANALYZE TABLE t_firmware"), "analyze") ||
        !check(server.exec(fmt::format("SET GLOBAL optimizer_switch = '{}'",
                                       l.optimizer)),
               "optimizer_switch")) {
      return 1;
    }
    // Fresh sessions, so that they take the global optimizer setting.
    auto fresh = openOwnerStore(ctx, opts);
    if (!fresh) return 1;
    const database::store* s = &fresh->s;
    pageMS(ctx, *s, std::nullopt, 3);  // warm the buffer pool
    pageMS(ctx, *s, nearEnd, 3);
    pageCost first = pageMS(ctx, *s, std::nullopt, 15);
    pageCost start = pageMS(ctx, *s, nearStart, 15);
    pageCost end = pageMS(ctx, *s, nearEnd, 15);
    std::printf("| %s | %.2f (%zu) | %.2f (%zu) | %.2f (%zu) | %s |\n", l.name,
                first.ms, first.rows, start.ms, start.rows, end.ms, end.rows,
                explain(server, nearEnd, l.optimizer).c_str());
    fresh->db.close();
    std::fflush(stdout);
  }
  return 0;
}

// The candidate query's digest test, as the program sends it.
constexpr std::string_view missingDigest =
    "(TRIM(COALESCE(file_md5, '')) = '' OR TRIM(COALESCE(file_sha1, '')) = '' "
    "OR TRIM(COALESCE(file_sha256, '')) = '' OR TRIM(COALESCE(file_sha512, "
    "'')) = '')";

// The plan the server picks for the candidate query after `cursor`, as
// "type key" (e.g. "ref by_user_id"), from EXPLAIN on a fresh session.
std::string planOf(const mariadbServer& server, std::string_view owner,
                   std::optional<std::int64_t> cursor, std::int64_t limit) {
  auto rows = server.query(fmt::format(
      "EXPLAIN SELECT id, storage_zone, bucket_name, file_path, file_name, "
      "file_key, modify_time FROM t_firmware WHERE create_user = {} AND "
      "{}{} ORDER BY id LIMIT {}",
      owner, missingDigest, cursor ? fmt::format(" AND id > {}", *cursor) : "",
      limit));
  if (!rows || rows->empty()) return "?";
  const auto& r = (*rows)[0];
  return fmt::format("{} {}", r[3].text, r[5].present ? r[5].text : "NULL");
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(v.size()));
  return v[std::min(at, v.size() - 1)];
}

// Pages through every candidate as a run's producer does, `limit` rows at a
// time, timing each loadBatch and asking for the plan at each cursor. With
// `fill` set, each page's rows receive digests before the next page is read,
// as the workers of a real run do.
int wholeRun(const mariadbServer& server,
             const database::mysql::poolOptions& opts, const char* name,
             std::string_view owner, std::int64_t limit, bool fill) {
  context ctx;
  auto opened = openOwnerStore(ctx, opts);
  if (!opened) return 1;
  const database::store* s = &opened->s;
  std::vector<double> times;
  std::map<std::string, int> plans;
  std::string firstPlan, midPlan, lastPlan;
  std::optional<std::int64_t> cursor;
  for (;;) {
    const std::string plan = planOf(server, owner, cursor, limit);
    auto t0 = clock_type::now();
    auto page = s->loadBatch(ctx, cursor, limit);
    auto took = clock_type::now() - t0;
    if (!page) {
      std::fprintf(stderr, "loadBatch: %s\n", page.error().text().c_str());
      return 1;
    }
    if (page->empty()) break;
    times.push_back(std::chrono::duration<double, std::milli>(took).count());
    ++plans[plan];
    if (times.size() == 1) firstPlan = plan;
    if (times.size() == 500) midPlan = plan;
    lastPlan = plan;
    if (fill &&
        !check(server.exec(fmt::format(
                   "UPDATE t_firmware SET file_md5 = REPEAT('1', 32), "
                   "file_sha1 = REPEAT('2', 40), file_sha256 = REPEAT('3', "
                   "64), file_sha512 = REPEAT('4', 128) WHERE id BETWEEN {} "
                   "AND {}",
                   page->front().ID, page->back().ID)),
               "fill digests")) {
      return 1;
    }
    cursor = page->back().ID;
  }
  opened->db.close();
  if (times.empty()) return 1;
  double total = 0;
  for (double t : times) total += t;
  std::string planText;
  for (const auto& [plan, count] : plans) {
    if (!planText.empty()) planText += ", ";
    planText += fmt::format("{} ×{}", plan, count);
  }
  std::printf(
      "%s | %zu | %.2f | %.2f | %.2f | %.2f | %.1f | %s / %s / %s | %s |\n",
      name, times.size(), times.front(), percentile(times, 0.5),
      percentile(times, 0.9), percentile(times, 1.0), total / 1000,
      firstPlan.c_str(), midPlan.empty() ? "-" : midPlan.c_str(),
      lastPlan.c_str(), planText.c_str());
  std::fflush(stdout);
  return 0;
}

// One table layout of a whole run and the statistics collected for it.
struct runVariant {
  const char* ownerType;
  const spread* sp;
  const char* name;
  const char* ddl;  // after the fill, before the statistics
  const char* statistics;
  const char* setting;  // "name = value", global for the run's sessions
  bool fill;
};

void printRunHeader(std::int64_t rows, std::int64_t limit) {
  std::printf(
      "\nwhole runs: %lld rows; pages of %lld, every page timed; the plan is "
      "EXPLAIN's at each page's cursor.\n\n| create_user, rows of owner 42 | "
      "layout | pages | first ms | median ms | p90 ms | max ms | all pages s "
      "| plan: first / page 500 / last | pages per plan (type key) "
      "|\n|---|---|---|---|---|---|---|---|---|---|\n",
      static_cast<long long>(rows), static_cast<long long>(limit));
}

// Fills a fresh table, so that no statistics carry over, and times a whole
// run over it in pages of `limit`.
int runOnce(const mariadbServer& server,
            const database::mysql::poolOptions& opts, std::int64_t rows,
            const runVariant& v, std::int64_t limit) {
  if (!check(makeTable(server, v.ownerType), "create") ||
      !check(server.exec(fillSQL(rows, *v.sp)), "fill") ||
      (v.ddl && !check(server.exec(v.ddl), v.name))) {
    return 1;
  }
  auto began = clock_type::now();
  if (!check(server.exec(v.statistics), "statistics")) return 1;
  std::fprintf(
      stderr, "%s: %s took %.1fs\n", v.name, v.statistics,
      std::chrono::duration<double>(clock_type::now() - began).count());
  if (v.setting &&
      !check(server.exec(fmt::format("SET GLOBAL {}", v.setting)), v.setting)) {
    return 1;
  }
  const bool textOwner = std::string_view(v.ownerType) != "BIGINT";
  std::printf("| %s, %s | ", v.ownerType, v.sp->name);
  const int status =
      wholeRun(server, opts, v.name, textOwner ? "'42'" : "42", limit, v.fill);
  if (v.setting) {
    const std::string_view setting = v.setting;
    if (!check(server.exec(fmt::format("SET GLOBAL {} = DEFAULT",
                                       setting.substr(0, setting.find(' ')))),
               "reset")) {
      return 1;
    }
  }
  return status;
}

constexpr const char* byUserID =
    "ALTER TABLE t_firmware ADD INDEX by_user_id (create_user, id)";
constexpr const char* analyze = "ANALYZE TABLE t_firmware";
// The layout of a first run that the optimizer gets wrong.
constexpr runVariant badPlan = {
    "BIGINT", &allCandidates, "INDEX (create_user, id), ANALYZE TABLE",
    byUserID, analyze,        nullptr,
    false};

// Mostly one owner holds every row and every row lacks a digest: the
// layout in which an owner index narrows nothing and the server's choice
// between its plans decides the page cost.
int runBenchmark(const mariadbServer& server,
                 const database::mysql::poolOptions& opts, std::int64_t rows) {
  constexpr std::int64_t limit = 1000;
  printRunHeader(rows, limit);
  constexpr const char* analyzeAll =
      "ANALYZE TABLE t_firmware PERSISTENT FOR ALL";
  constexpr const char* analyzeIndex =
      "ANALYZE TABLE t_firmware PERSISTENT FOR COLUMNS () INDEXES "
      "(by_user_id)";
  // One row in ten belongs to owner 42, and every one of those lacks a
  // digest.
  constexpr spread tenth = {"one in ten",
                            "IF(seq % 10 = 0, 42, 1000 + seq % 97)", "NULL"};
  const runVariant variants[] = {
      badPlan,
      {"BIGINT", &allCandidates, "the same, digests written as the run goes",
       byUserID, analyze, nullptr, true},
      {"BIGINT", &allCandidates,
       "INDEX (create_user, id), ANALYZE TABLE ... PERSISTENT FOR ALL",
       byUserID, analyzeAll, nullptr, false},
      {"BIGINT", &allCandidates,
       "INDEX (create_user, id), ANALYZE TABLE ... PERSISTENT FOR COLUMNS "
       "(create_user) INDEXES ()",
       byUserID,
       "ANALYZE TABLE t_firmware PERSISTENT FOR COLUMNS (create_user) "
       "INDEXES ()",
       nullptr, false},
      {"BIGINT", &allCandidates,
       "INDEX (create_user, id), ANALYZE TABLE ... PERSISTENT FOR COLUMNS () "
       "INDEXES (by_user_id)",
       byUserID, analyzeIndex, nullptr, false},
      {"BIGINT", &allCandidates,
       "the same as PERSISTENT FOR ALL, optimizer_use_condition_selectivity=1",
       byUserID, analyzeAll, "optimizer_use_condition_selectivity = 1", false},
      {"BIGINT", &allCandidates, "INDEX (create_user, id) IGNORED",
       "ALTER TABLE t_firmware ADD INDEX by_user_id (create_user, id) IGNORED",
       analyze, nullptr, false},
      {"BIGINT", &allCandidates, "INDEX (create_user)",
       "ALTER TABLE t_firmware ADD INDEX by_user (create_user)", analyze,
       nullptr, false},
      {"BIGINT", &allCandidates, "primary key only", nullptr, analyze, nullptr,
       false},
      {"VARCHAR(64)", &allCandidates, "INDEX (create_user, id), ANALYZE TABLE",
       byUserID, analyze, nullptr, false},
      {"BIGINT", &tenth, "INDEX (create_user, id), ANALYZE TABLE", byUserID,
       analyze, nullptr, false},
      {"BIGINT", &tenth,
       "INDEX (create_user, id), ANALYZE TABLE ... PERSISTENT FOR COLUMNS () "
       "INDEXES (by_user_id)",
       byUserID, analyzeIndex, nullptr, false},
      {"BIGINT", &tenth, "primary key only", nullptr, analyze, nullptr, false},
  };
  for (const runVariant& v : variants) {
    if (int status = runOnce(server, opts, rows, v, limit); status != 0) {
      return status;
    }
  }
  return 0;
}

// The bad plan's whole run in pages of 100 and of 1000: each page costs
// about the same, so ten times the pages cost about ten times as much.
int batchBenchmark(const mariadbServer& server,
                   const database::mysql::poolOptions& opts,
                   std::int64_t rows) {
  for (const std::int64_t limit : {100, 1000}) {
    printRunHeader(rows, limit);
    if (int status = runOnce(server, opts, rows, badPlan, limit); status != 0) {
      return status;
    }
  }
  return 0;
}

int updateBenchmark(const mariadbServer& server, database::mysql::pool& db) {
  context ctx;
  constexpr std::int64_t candidates = 200000;
  const auto runFor = std::chrono::seconds(5);
  std::printf("\n| threads | guarded updates/s | updated |\n|---|---|---|\n");
  for (int threads : {1, 4, 16}) {
    if (!check(makeTable(server, "VARCHAR(64)"), "create") ||
        !check(server.exec(fillSQL(candidates, allCandidates)), "fill")) {
      return 1;
    }
    db.setLimits(threads + 1, threads + 1, std::chrono::minutes(5));
    auto s = database::newStore(ctx, db, "42");
    if (!s) return 1;
    std::vector<firmware> rows;
    std::optional<std::int64_t> cursor;
    for (;;) {
      auto page = s->loadBatch(ctx, cursor, 5000);
      if (!page) return 1;
      if (page->empty()) break;
      cursor = page->back().ID;
      rows.insert(rows.end(), page->begin(), page->end());
    }
    const hashes h{.MD5 = std::string(32, '1'),
                   .SHA1 = std::string(40, '2'),
                   .SHA256 = std::string(64, '3'),
                   .SHA512 = std::string(128, '4'),
                   .Size = 0};
    std::atomic<std::size_t> next{0};
    std::atomic<long long> updated{0}, failed{0};
    auto began = clock_type::now();
    auto deadline = began + runFor;
    {
      std::vector<std::jthread> workers;
      for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
          database::mysql::threadScope scope;
          while (clock_type::now() < deadline) {
            std::size_t i = next++;
            if (i >= rows.size()) return;
            auto changed = s->update(ctx, rows[i], h);
            if (!changed) {
              ++failed;
            } else if (*changed) {
              ++updated;
            }
          }
        });
      }
    }
    double seconds =
        std::chrono::duration<double>(clock_type::now() - began).count();
    std::printf("| %d | %.0f | %lld in %.1fs, %lld failed |\n", threads,
                static_cast<double>(updated) / seconds, updated.load(), seconds,
                failed.load());
    std::fflush(stdout);
  }
  return 0;
}

int benchMain(int argc, char** argv) {
  std::int64_t rows = 1000000;
  if (argc > 1) {
    std::string_view arg = argv[1];
    std::from_chars(arg.data(), arg.data() + arg.size(), rows);
  }
  const std::string_view section = argc > 2 ? argv[2] : "all";
  if (section != "all" && section != "layouts" && section != "run" &&
      section != "batch" && section != "updates") {
    std::fprintf(stderr,
                 "section must be all, layouts, run, batch or updates\n");
    return 2;
  }
  auto wanted = [&](std::string_view name) {
    return section == "all" || section == name;
  };
  database::mysql::libraryScope library;
  auto server = mariadbServer::start(
      {.serverArgs = {"--innodb-buffer-pool-size=1G",
                      "--innodb-flush-log-at-trx-commit=1"},
       .tls = false});
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().text().c_str());
    return 1;
  }
  const database::mysql::poolOptions opts{.address = (*server)->address(),
                                          .user = (*server)->user(),
                                          .password = (*server)->password(),
                                          .tls = {}};
  auto db = database::mysql::pool::open(opts);
  if (!db) return 1;
  int status = 0;
  if (wanted("layouts")) {
    status = pageBenchmark(**server, opts, rows, dense);
    if (status == 0) status = pageBenchmark(**server, opts, rows, sparse);
  }
  if (status == 0 && wanted("run")) status = runBenchmark(**server, opts, rows);
  // Not part of all: pages of 100 over a million rows take many minutes.
  if (status == 0 && section == "batch") {
    status = batchBenchmark(**server, opts, rows);
  }
  if (status == 0 && wanted("updates")) status = updateBenchmark(**server, *db);
  db->close();
  return status;
}

}  // namespace
}  // namespace quillsum

int main(int argc, char** argv) { return quillsum::benchMain(argc, argv); }
