#pragma once

#include <exception>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "common/failure.h"

namespace quillsum {

// Marks causes that callers must recognise through any depth of wrapping.
// rowsFailed: the run itself ended, and some rows failed.
enum class errorKind { plain, helpRequested, canceled, rowsFailed };

// An error value: a message, optionally wrapping a cause. A wrapping error's
// text is "<prefix>: <cause text>". Copies share the cause chain.
class error {
 public:
  static error make(std::string message, errorKind kind = errorKind::plain);
  static error wrap(std::string_view prefix, const error& cause);
  // The cancellation error every blocking operation reports.
  static error canceled();

  const std::string& text() const { return message; }
  errorKind kind() const { return ownKind; }
  // The wrapped cause, or nullptr.
  const error* cause() const { return wrapped.get(); }
  // True when this error or any error it wraps is of kind k.
  bool is(errorKind k) const;

  // The same error, classified: what a program reads instead of the text.
  error classified(failureInfo f) const;
  // The classification nearest the surface (an outer layer may know better
  // than the one it wraps), or nullptr when nobody classified it.
  const failureInfo* failure() const;

 private:
  std::string message;
  errorKind ownKind = errorKind::plain;
  std::shared_ptr<const error> wrapped;
  std::shared_ptr<const failureInfo> why;
};

template <class T>
using result = std::expected<T, error>;

// What an exception from a library call (an allocation that failed, most
// likely) says, as an error value: "内存不足" for a failed allocation or an
// impossible size, the exception's own text otherwise.
error exceptionError(const std::exception& e);

inline std::unexpected<error> fail(std::string message) {
  return std::unexpected(error::make(std::move(message)));
}

inline std::unexpected<error> fail(const error& e) {
  return std::unexpected(e);
}

}  // namespace quillsum
