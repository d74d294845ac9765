/*
 * Builds error values and answers questions about them by walking the cause chain from the
 * outermost error inwards.
 */
#include "common/error.h"

#include <new>
#include <stdexcept>

namespace quillsum {

error error::make(std::string message, errorKind kind) {
  error e;
  e.message = std::move(message);
  e.ownKind = kind;
  return e;
}

// The new outer error is plain and unclassified itself; is() and failure() reach the cause's kind
// and classification through wrapped. The cause is copied, so the caller's object need not outlive
// the result.
error error::wrap(std::string_view prefix, const error& cause) {
  error e;
  e.message.reserve(prefix.size() + 2 + cause.message.size());
  e.message.append(prefix).append(": ").append(cause.message);
  e.wrapped = std::make_shared<const error>(cause);
  return e;
}

error error::canceled() {
  return make("context canceled", errorKind::canceled)
      .classified({.kind = failureKind::canceled});
}

bool error::is(errorKind k) const {
  for (const error* e = this; e != nullptr; e = e->wrapped.get()) {
    if (e->ownKind == k) return true;
  }
  return false;
}

error error::classified(failureInfo f) const {
  // Works on a copy, so the error it is called on keeps its old classification, and the copy keeps
  // its message, kind and cause.
  error e = *this;
  e.why = std::make_shared<const failureInfo>(std::move(f));
  return e;
}

const failureInfo* error::failure() const {
  for (const error* e = this; e != nullptr; e = e->wrapped.get()) {
    if (e->why) return e->why.get();
  }
  return nullptr;
}

error exceptionError(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr ||
      dynamic_cast<const std::length_error*>(&e) != nullptr) {
    return error::make("内存不足");
  }
  return error::make(e.what());
}

}  // namespace quillsum
