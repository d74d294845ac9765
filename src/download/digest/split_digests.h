#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "common/error.h"
#include "download/digest/digest_bytes.h"

namespace quillsum::download::digest {

// How the four digests of one stream are spread over threads, and when.
//
// Alone, one core reaches only the sum of the four algorithms' costs. Side
// by side, a stream can run at the rate of SHA-512 alone, its slowest part:
// - four threads: the caller only receives (and decrypts, over HTTPS) and
//   copies; helpers take MD5, SHA-512, and SHA-1 with SHA-256;
// - three: the caller takes SHA-1 and SHA-256 beside receiving and copying,
//   which makes it the slowest lane (1.7 ns a byte over HTTP, more over
//   HTTPS, against SHA-512's 1.45); the helpers MD5 and SHA-512;
// - two: the caller MD5 and SHA-1, the helper SHA-256 and SHA-512.
// A stream is split only where it pays and only on cores that would
// otherwise idle, into as many lanes as there are such cores, up to four:
// - helpers come from the process's own crews, and in all no more of them
//   run than usableCores() less the threads that hash streams of their own
//   (`callers`): with as many workers as cores, every stream hashes alone,
//   exactly as before;
// - nor more than other programs leave free (freeCPUsNow(), an average
//   over the last fraction of a second): where they keep every core busy,
//   a helper only waits for a core, and each hand-over waits for it again;
// - a stream shorter than splitFloor hashes alone: handing it over costs
//   more than the time it saves;
// - the caller alone uses the AVX-512 kernel where the CPU runs it, and the
//   kernel is as fast as two threads there for less CPU time, so such a
//   stream takes three or four threads, or one. A split stream costs a
//   quarter to a half more CPU time per byte than the kernel alone in whole
//   runs (OpenSSL's separate passes, the copy, the hand-over), and 3-21%
//   more than OpenSSL's four passes.
// The counts are taken when a stream starts and hold for its life; a
// stream never gains or loses a helper half-way.
// bench/download/RESULTS.md has the figures behind each of these.
struct splitPlan {
  int helpers = 0;  // 0: the caller hashes alone
};

inline constexpr std::int64_t splitFloor = std::int64_t{1} << 20;

// What planFor() weighs besides the stream's size.
struct coresNow {
  int callers = 1;           // threads that hash streams of their own
  int usable = 1;            // cores the process may use
  int helpersBusy = 0;       // helpers lent to other streams
  int othersLeave = 0;       // CPUs other programs leave free
  bool kernelAlone = false;  // the caller alone would use the AVX-512 kernel
};

splitPlan planFor(std::int64_t size, const coresNow& cores);

// MD5, SHA-1, SHA-256 and SHA-512 (OpenSSL's) over one stream, spread over
// the calling thread and one to three helper threads lent for the stream's
// life. Each piece is copied once into a ring of blocks that every helper
// reads (the caller hashes its share from the piece itself); when the ring is
// full, write() waits for the slowest helper, which holds back the transfer
// feeding it. Destroying an unfinished stream stops its helpers at once and
// gives them back. Move-only; one thread at a time.
class splitDigests {
 public:
  // Split over `helpers` (1 to 3) whatever the budget, so that tests reach
  // this path on any machine; fails only when memory or a thread cannot be
  // had.
  static result<splitDigests> make(int helpers);
  // Split as planFor() says for a stream of `size` bytes hashed by one of
  // `callers` threads; none when the plan is to hash alone or the helpers
  // cannot be had.
  static std::optional<splitDigests> whereItPays(std::int64_t size, int callers,
                                                 bool kernelAlone);
  splitDigests(splitDigests&&) noexcept;
  splitDigests& operator=(splitDigests&&) noexcept;
  ~splitDigests();

  [[nodiscard]] result<void> write(std::span<const unsigned char> bytes);
  // The stream is spent afterwards.
  result<digestBytes> finish();

  struct job;

 private:
  explicit splitDigests(std::unique_ptr<job> j);
  // Lends the helpers (planned here unless `force`) and starts them.
  static result<splitDigests> start(int helpers, bool force, std::int64_t size,
                                    int callers, bool kernelAlone);
  std::unique_ptr<job> work;
};

// Helpers lent out now, process-wide; for tests and benchmarks.
int helpersLent();

}  // namespace quillsum::download::digest
