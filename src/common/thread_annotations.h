#pragma once

// Lock annotations over clang's thread-safety attributes, read by
// -Wthread-safety: a field marked GUARDED_BY(mu) read or written without mu
// held fails the clang build of the test command. g++ knows none of the
// attributes, so there they are nothing.
//
//   CAPABILITY(name)      a type that is a lock (common/mutex.h: mutex)
//   SCOPED_CAPABILITY     a type whose object holds a lock for its scope
//   GUARDED_BY(mu)        a field read or written only with mu held
//   PT_GUARDED_BY(mu)     a pointer whose target is used only with mu held
//   REQUIRES(mu)          a function called only with mu held
//   EXCLUDES(mu)          a function called only without mu (it takes it)
//   ACQUIRE(mu)/RELEASE(mu)  a function that takes or gives back mu (or,
//                         without an argument, the object's own lock)
//   TRY_ACQUIRE(ok, mu)   takes mu when it returns ok
//   ACQUIRED_BEFORE(mu)/ACQUIRED_AFTER(mu)  the order of two locks
//   ASSERT_CAPABILITY(mu) a function that returns only when mu is held
//   RETURN_CAPABILITY(mu) a function that returns a reference to mu
//   NO_THREAD_SAFETY_ANALYSIS  a function the analysis cannot follow; say
//                         why beside it

#if defined(__clang__)
#define QUILLSUM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QUILLSUM_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) QUILLSUM_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY QUILLSUM_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) QUILLSUM_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) QUILLSUM_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) \
  QUILLSUM_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) \
  QUILLSUM_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) \
  QUILLSUM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) \
  QUILLSUM_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) QUILLSUM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) \
  QUILLSUM_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QUILLSUM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) \
  QUILLSUM_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) \
  QUILLSUM_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) QUILLSUM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) QUILLSUM_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) QUILLSUM_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS \
  QUILLSUM_THREAD_ANNOTATION(no_thread_safety_analysis)
