/*
 * Tallies requests, logs them and decides which fault rule each one uses up, with a single mutex
 * over all of that state. count feeds the tallies and the log and asks pickRule for a rule, json
 * renders everything, and reset zeroes it in place.
 */
#include "stand_in/counters.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>

namespace quillsum::standin {

namespace {

constexpr std::size_t maxLog = 20000;

using jsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

void writeString(jsonWriter& w, std::string_view s) {
  w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

void writePerEndpoint(jsonWriter& w,
                      const std::array<std::int64_t, endpoints.size()>& c) {
  w.StartObject();
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    w.Key(endpoints[i].name.data(),
          static_cast<rapidjson::SizeType>(endpoints[i].name.size()));
    w.Int64(c[i]);
  }
  w.EndObject();
}

}  // namespace

counters::counters(const manifest& m) : files(m) {
  // Gives ruleHits the shape of the manifest's rule lists, which pickRule relies on when it
  // indexes both with the same numbers.
  ruleHits.resize(files.files.size());
  for (std::size_t i = 0; i < files.files.size(); ++i) {
    ruleHits[i].assign(files.files[i].faults.size(), 0);
  }
}

const faultRule* counters::count(const countedRequest& r) {
  // Built before the lock is taken, so copying the body and headers does not hold up other
  // threads.
  requestRecord rec{.endpoint = r.endpoint
                                    ? std::string(endpoints[*r.endpoint].name)
                                    : r.request.path,
                    .file = "",
                    .body = r.request.body,
                    .headers = r.request.headers,
                    .status = r.status};
  const faultRule* rule = nullptr;
  mutexLock lock(mu);
  if (r.newConnection) ++connections;
  ++requests;
  if (r.request.absoluteForm) ++proxied;
  if (r.status == 401) ++rejected;
  if (r.status == 200) {
    // Status 200 requires endpoint to be set, as it is dereferenced unchecked; other statuses
    // reach neither these tallies nor the fault rules.
    ++byEndpoint[*r.endpoint];
    if (r.file) {
      const fileEntry& f = files.files[*r.file];
      rec.file = f.id;
      ++byFile[f.id][*r.endpoint];
      const int i = pickRule(*r.file, *r.endpoint);
      // Points into the manifest, so it stays valid after the lock is released.
      if (i >= 0) rule = &f.faults[static_cast<std::size_t>(i)];
    }
  }
  // Changes only the logged status: a request that a rule answers with 503 is still counted under
  // its endpoint as accepted.
  if (rule != nullptr && rule->status != 0) rec.status = rule->status;
  // Once the log is full, new records are dropped while the counts go on.
  if (log.size() < maxLog) log.push_back(std::move(rec));
  return rule;
}

// Takes the first rule in manifest order that covers the endpoint and still has uses left, and
// charges it one use. With a first rule of times 2 and a second without times, requests 1 and 2
// get index 0 and later ones index 1.
int counters::pickRule(std::size_t f, std::size_t e) {
  const std::vector<faultRule>& rules = files.files[f].faults;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (!rules[i].where.test(e)) continue;
    if (rules[i].times && ruleHits[f][i] >= *rules[i].times) continue;
    ++ruleHits[f][i];
    return static_cast<int>(i);
  }
  return -1;
}

std::string counters::json() {
  mutexLock lock(mu);
  rapidjson::StringBuffer buf;
  jsonWriter w(buf);
  w.StartObject();
  w.Key("connections");
  w.Int64(connections);
  w.Key("requests");
  w.Int64(requests);
  w.Key("rejected");
  w.Int64(rejected);
  w.Key("proxied");
  w.Int64(proxied);
  w.Key("endpoints");
  writePerEndpoint(w, byEndpoint);
  w.Key("files");
  w.StartObject();
  for (const auto& [id, counts] : byFile) {
    w.Key(id.c_str(), static_cast<rapidjson::SizeType>(id.size()));
    writePerEndpoint(w, counts);
  }
  w.EndObject();
  w.Key("log");
  w.StartArray();
  for (const requestRecord& rec : log) {
    w.StartObject();
    w.Key("endpoint");
    writeString(w, rec.endpoint);
    w.Key("file");
    writeString(w, rec.file);
    w.Key("status");
    w.Int(rec.status);
    w.Key("body");
    writeString(w, rec.body);
    w.Key("headers");
    // Pairs in an array keep the order and any repeated names.
    w.StartArray();
    for (const auto& [name, value] : rec.headers) {
      w.StartArray();
      writeString(w, name);
      writeString(w, value);
      w.EndArray();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize());
}

void counters::reset() {
  mutexLock lock(mu);
  connections = requests = rejected = proxied = 0;
  byEndpoint.fill(0);
  byFile.clear();
  log.clear();
  // Limited rules become usable again from their first use.
  for (auto& hits : ruleHits) std::fill(hits.begin(), hits.end(), 0);
}

}  // namespace quillsum::standin
