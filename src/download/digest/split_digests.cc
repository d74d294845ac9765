#include "download/digest/split_digests.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "download/digest/evp_handles.h"
#include "download/digest/usable_cores.h"

namespace quillsum::download::digest {

namespace {

// A block is what one hand-over carries: large enough that waking a helper
// is rare next to the hashing. The ring (what a crew keeps for good, 2 MiB)
// is larger than a core's L2 on purpose: with a ring the helpers' caches
// still held, copying into it cost the caller about a quarter of its time
// in invalidations, and the caller became the slowest lane
// (bench/download/RESULTS.md).
constexpr std::size_t blockSize = 64 * 1024;
constexpr std::uint32_t ringBlocks = 32;
// How often a helper looks for a stop while it hashes a block.
constexpr std::size_t stopCheckBytes = 16 * 1024;
constexpr int maxHelpers = 3;

// Which thread computes which digest (see split_digests.h); the caller's
// share leaves room for receiving and copying.
struct lanes {
  std::vector<digestKind> caller;
  std::vector<digestKind> helper[maxHelpers];
};

const lanes& lanesFor(int helpers) {
  using enum digestKind;
  static const lanes two{.caller = {md5, sha1}, .helper = {{sha256, sha512}}};
  static const lanes three{.caller = {sha1, sha256},
                           .helper = {{md5}, {sha512}}};
  static const lanes four{.caller = {},
                          .helper = {{md5}, {sha512}, {sha1, sha256}}};
  return helpers == 1 ? two : helpers == 2 ? three : four;
}

// One helper thread and what it is told about the stream it works on. The
// counters are what the two sides wait on; each is written by one side.
struct alignas(64) helper {
  static constexpr std::size_t most = 2;
  std::atomic<std::uint32_t> assigned{0};  // streams handed over (caller)
  std::atomic<std::uint32_t> finished{0};  // streams done with (helper)
  std::atomic<std::uint32_t> consumed{0};  // blocks hashed of this one
  // Of the current stream: set before `assigned` moves, read only by the
  // helper until `finished` catches up.
  std::array<EVP_MD_CTX*, most> ctxs{};
  std::size_t count = 0;
  bool failed = false;  // written by the helper before `finished`
};

// Helper threads with a ring of blocks, lent to one stream at a time and
// kept for the life of the process, parked while idle.
struct crew {
  std::unique_ptr<unsigned char[]> ring;
  std::array<std::size_t, ringBlocks> length{};         // bytes in each block
  alignas(64) std::atomic<std::uint32_t> published{0};  // blocks handed over
  // Moves after every change the helpers wait for: a block, the end, a stop.
  alignas(64) std::atomic<std::uint32_t> events{0};
  std::atomic<bool> closed{false};   // no block will follow
  std::atomic<bool> stopped{false};  // drop the stream now
  std::array<helper, maxHelpers> helpers;

  unsigned char* block(std::uint32_t n) {
    return ring.get() + (n % ringBlocks) * blockSize;
  }

  void bump() {
    events.fetch_add(1, std::memory_order_release);
    events.notify_all();
  }

  // Hashes one block into the helper's digests, looking for a stop between
  // parts of it; false on a stop or a failure.
  bool hashBlock(helper& h, std::uint32_t n) {
    const unsigned char* p = block(n);
    const std::size_t size = length[n % ringBlocks];
    for (std::size_t at = 0; at < size; at += stopCheckBytes) {
      if (stopped.load(std::memory_order_acquire)) return false;
      const std::size_t part = std::min(stopCheckBytes, size - at);
      for (std::size_t i = 0; i < h.count; ++i) {
        if (EVP_DigestUpdate(h.ctxs[i], p + at, part) != 1) {
          h.failed = true;
          return false;
        }
      }
    }
    return true;
  }

  void runStream(helper& h) {
    std::uint32_t next = 0;
    for (;;) {
      const std::uint32_t seen = events.load(std::memory_order_acquire);
      if (stopped.load(std::memory_order_acquire)) return;
      if (next != published.load(std::memory_order_acquire)) {
        if (!hashBlock(h, next)) return;
        ++next;
        h.consumed.store(next, std::memory_order_release);
        h.consumed.notify_one();
        continue;
      }
      // The end mark is set after the last block is published, but the
      // count above may have been read before both: look again.
      if (closed.load(std::memory_order_acquire)) {
        if (next == published.load(std::memory_order_acquire)) return;
        continue;
      }
      events.wait(seen, std::memory_order_acquire);
    }
  }

  void serve(helper& h) {
    std::uint32_t seen = 0;
    for (;;) {
      h.assigned.wait(seen, std::memory_order_acquire);
      seen = h.assigned.load(std::memory_order_acquire);
      runStream(h);
      h.finished.store(seen, std::memory_order_release);
      h.finished.notify_one();
    }
  }
};

// The crews and the count of helpers lent out. Never destroyed: a helper
// parked at exit has nothing to finish, and one joined by a static
// destructor could still be serving a stream of a worker that exit() did
// not wait for.
struct crewPool {
  mutex mu;
  std::vector<std::unique_ptr<crew>> idle GUARDED_BY(mu);
  int lent GUARDED_BY(mu) = 0;
};

crewPool& pool() {
  static crewPool* const p = new crewPool;
  return *p;
}

// A new crew, or null when its memory or threads cannot be had. Its
// threads are detached: they serve the crew for as long as the process
// runs.
std::unique_ptr<crew> startCrew() {
  std::unique_ptr<crew> c;
  try {
    c = std::make_unique<crew>();
    c->ring =
        std::make_unique_for_overwrite<unsigned char[]>(ringBlocks * blockSize);
  } catch (const std::exception&) {
    return nullptr;
  }
  std::size_t started = 0;
  try {
    for (helper& h : c->helpers) {
      std::thread([raw = c.get(), &h] { raw->serve(h); }).detach();
      ++started;
    }
  } catch (const std::exception&) {
    // A helper that did start waits on the crew for ever: such a crew is
    // left to it rather than freed.
    if (started > 0) (void)c.release();
    return nullptr;
  }
  return c;
}

}  // namespace

splitPlan planFor(std::int64_t size, const coresNow& cores) {
  if (size < splitFloor) return {};
  const std::int64_t ours = std::int64_t{cores.callers} + cores.helpersBusy;
  const std::int64_t idle =
      std::min<std::int64_t>(cores.usable, cores.othersLeave) - ours;
  if (idle >= 3) return {.helpers = 3};
  if (idle >= 2) return {.helpers = 2};
  if (idle >= 1 && !cores.kernelAlone) return {.helpers = 1};
  return {};
}

int helpersLent() {
  crewPool& p = pool();
  mutexLock lock(p.mu);
  return p.lent;
}

struct splitDigests::job {
  std::unique_ptr<crew> team;
  int helpers = 0;
  std::optional<opensslDigests> digests;
  std::vector<EVP_MD_CTX*> own;  // the caller's share
  std::uint32_t next = 0;        // the block being filled
  std::size_t filled = 0;        // bytes in it
  bool haveBlock = false;        // every helper is done with it
  bool running = false;          // helpers are on this stream

  ~job() {
    if (running) {
      team->stopped.store(true, std::memory_order_release);
      team->bump();
      waitForHelpers();
    }
    crewPool& p = pool();
    mutexLock lock(p.mu);
    p.lent -= helpers;
    if (team) p.idle.push_back(std::move(team));
  }

  void waitForHelpers() {
    for (int i = 0; i < helpers; ++i) {
      helper& h = team->helpers[static_cast<std::size_t>(i)];
      const std::uint32_t want = h.assigned.load(std::memory_order_relaxed);
      for (std::uint32_t f = h.finished.load(std::memory_order_acquire);
           f != want; f = h.finished.load(std::memory_order_acquire)) {
        h.finished.wait(f, std::memory_order_acquire);
      }
    }
    running = false;
  }

  // Waits until no helper still reads the block about to be filled.
  void takeBlock() {
    for (int i = 0; i < helpers; ++i) {
      helper& h = team->helpers[static_cast<std::size_t>(i)];
      for (std::uint32_t c = h.consumed.load(std::memory_order_acquire);
           next - c >= ringBlocks;
           c = h.consumed.load(std::memory_order_acquire)) {
        h.consumed.wait(c, std::memory_order_acquire);
      }
    }
    haveBlock = true;
    filled = 0;
  }

  void publish() {
    team->length[next % ringBlocks] = filled;
    ++next;
    team->published.store(next, std::memory_order_release);
    team->bump();
    haveBlock = false;
  }
};

splitDigests::splitDigests(std::unique_ptr<job> j) : work(std::move(j)) {}
splitDigests::splitDigests(splitDigests&&) noexcept = default;
splitDigests& splitDigests::operator=(splitDigests&&) noexcept = default;
splitDigests::~splitDigests() = default;

result<splitDigests> splitDigests::make(int helpers) {
  return start(helpers, true, 0, 0, false);
}

std::optional<splitDigests> splitDigests::whereItPays(std::int64_t size,
                                                      int callers,
                                                      bool kernelAlone) {
  // Where the workers alone fill the process's cores, or the stream is
  // short, the machine is not even looked at (nor an error made up for
  // every such stream only to be dropped).
  if (planFor(size, {.callers = callers,
                     .usable = usableCores(),
                     .othersLeave = usableCores(),
                     .kernelAlone = kernelAlone})
          .helpers == 0) {
    return std::nullopt;
  }
  auto s = start(0, false, size, callers, kernelAlone);
  if (!s) return std::nullopt;
  return std::move(*s);
}

result<splitDigests> splitDigests::start(int helpers, bool force,
                                         std::int64_t size, int callers,
                                         bool kernelAlone) {
  crewPool& p = pool();
  // Read before the lock: it reads files, and a moment's difference does
  // not matter.
  const int othersLeave = force ? 0 : freeCPUsNow().value_or(usableCores());
  auto j = std::make_unique<job>();
  {
    mutexLock lock(p.mu);
    if (!force) {
      helpers = planFor(size, {.callers = callers,
                               .usable = usableCores(),
                               .helpersBusy = p.lent,
                               .othersLeave = othersLeave,
                               .kernelAlone = kernelAlone})
                    .helpers;
    }
    helpers = std::clamp(helpers, 0, maxHelpers);
    if (helpers == 0) return fail("初始化摘要失败");
    if (!p.idle.empty()) {
      j->team = std::move(p.idle.back());
      p.idle.pop_back();
    }
    p.lent += helpers;
    j->helpers = helpers;
  }
  // The job gives back what it took, whatever happens below.
  if (!j->team) j->team = startCrew();
  if (!j->team) return fail("初始化摘要失败");
  auto fresh = opensslDigests::make();
  if (!fresh) return std::unexpected(fresh.error());
  j->digests.emplace(std::move(*fresh));
  const lanes& l = lanesFor(helpers);
  for (const digestKind k : l.caller) {
    j->own.push_back(context(*j->digests, k));
  }
  crew& c = *j->team;
  c.published.store(0, std::memory_order_relaxed);
  c.closed.store(false, std::memory_order_relaxed);
  c.stopped.store(false, std::memory_order_relaxed);
  for (int i = 0; i < helpers; ++i) {
    helper& h = c.helpers[static_cast<std::size_t>(i)];
    h.count = 0;
    for (const digestKind k : l.helper[i]) {
      h.ctxs[h.count++] = context(*j->digests, k);
    }
    h.failed = false;
    h.consumed.store(0, std::memory_order_relaxed);
  }
  // Everything above is the helpers' to read once `assigned` moves.
  for (int i = 0; i < helpers; ++i) {
    helper& h = c.helpers[static_cast<std::size_t>(i)];
    h.assigned.fetch_add(1, std::memory_order_release);
    h.assigned.notify_one();
  }
  j->running = true;
  return splitDigests(std::move(j));
}

result<void> splitDigests::write(std::span<const unsigned char> bytes) {
  job& j = *work;
  // The caller's share straight from where the bytes are, while they are
  // still in this core's cache.
  for (EVP_MD_CTX* c : j.own) {
    if (EVP_DigestUpdate(c, bytes.data(), bytes.size()) != 1) {
      return fail("计算摘要失败");
    }
  }
  while (!bytes.empty()) {
    if (!j.haveBlock) j.takeBlock();
    const std::size_t take = std::min(bytes.size(), blockSize - j.filled);
    std::memcpy(j.team->block(j.next) + j.filled, bytes.data(), take);
    j.filled += take;
    bytes = bytes.subspan(take);
    if (j.filled == blockSize) j.publish();
  }
  return {};
}

result<digestBytes> splitDigests::finish() {
  job& j = *work;
  if (j.haveBlock && j.filled > 0) j.publish();
  j.team->closed.store(true, std::memory_order_release);
  j.team->bump();
  j.waitForHelpers();
  for (int i = 0; i < j.helpers; ++i) {
    if (j.team->helpers[static_cast<std::size_t>(i)].failed) {
      return fail("计算摘要失败");
    }
  }
  return j.digests->finish();
}

}  // namespace quillsum::download::digest
