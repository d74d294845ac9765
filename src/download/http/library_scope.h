#pragma once

namespace quillsum::download {

// libcurl's process-wide set-up; main() holds one before any thread starts.
class libraryScope {
 public:
  libraryScope();
  ~libraryScope();
  libraryScope(const libraryScope&) = delete;
  libraryScope& operator=(const libraryScope&) = delete;
};

}  // namespace quillsum::download
