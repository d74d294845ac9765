#pragma once

namespace quillsum::database::mysql {

// Connector/C's process-wide set-up; main() holds one before any thread
// starts.
class libraryScope {
 public:
  libraryScope();
  ~libraryScope();
  libraryScope(const libraryScope&) = delete;
  libraryScope& operator=(const libraryScope&) = delete;
};

// Per-thread clean-up of the client library; the first object of every
// thread that talks to the database.
class threadScope {
 public:
  threadScope() = default;
  ~threadScope();
  threadScope(const threadScope&) = delete;
  threadScope& operator=(const threadScope&) = delete;
};

}  // namespace quillsum::database::mysql
