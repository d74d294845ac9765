#pragma once

#include <optional>
#include <string>

#include "common/error.h"
#include "download/http/client.h"

namespace quillsum::supervise {

// Sends the metrics to a Prometheus Pushgateway, for hosts where no
// node_exporter reads a textfile folder (a Kubernetes CronJob). The group is
// job "quillsum" and the owner, as the Pushgateway's guidance for batch jobs
// asks: one group per kind of run, with no instance label, so that the next
// run of the same owner replaces the last one and runs for other owners sit
// beside it. The owner is sent base64url-encoded, the one form that carries
// any text (a "/" included) in the path.
class metricsPush {
 public:
  // baseURL is the Pushgateway's address ("http://host:9091"); owner the
  // owner_id label, nullopt when the tool's options give none.
  static result<metricsPush> make(const std::string& baseURL,
                                  const std::optional<std::string>& owner);

  // Replaces the families of text in the group (POST: families not in text
  // stay, so that an earlier push's are not lost when one is left out). Any
  // status but 200 or 202 is a failure.
  [[nodiscard]] result<void> send(const std::string& text) const;

  const std::string& url() const { return groupURL; }

 private:
  download::httpClient client;
  std::string groupURL;
};

// The path segment of a grouping label's value in the Pushgateway's
// base64url form, padding included ("=" for the empty value).
std::string base64URL(std::string_view bytes);

}  // namespace quillsum::supervise
