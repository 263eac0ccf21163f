#pragma once
// Clang's thread-safety attributes: which mutex guards a field, which a function needs held or takes
// itself, and which mutex is taken before which. Clang checks them with -Wthread-safety and, for the
// order, -Wthread-safety-beta (the tests marrowby_thread_safety, where clang and its libc++ are
// installed); other compilers see nothing.
#if defined(__clang__)
#define MB_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define MB_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) MB_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY MB_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) MB_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) MB_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRE(...) MB_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) MB_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define REQUIRES(...) MB_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) MB_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) MB_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) MB_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define RETURN_CAPABILITY(x) MB_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS MB_THREAD_ANNOTATION(no_thread_safety_analysis)
