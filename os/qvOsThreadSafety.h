// clang's thread-safety annotations: under clang a lock becomes a
// capability the compiler tracks, so "member guarded by lock L" and
// "function called with L held" are checked at every use (the build adds
// -Wthread-safety -Werror=thread-safety). Other compilers see nothing.
#pragma once

#if defined(__clang__)
#define QV_TSA(x) __attribute__((x))
#else
#define QV_TSA(x)
#endif

// A class whose objects are locks (x names the kind in messages: "mutex").
#define QV_CAPABILITY(x) QV_TSA(capability(x))
// A guard object that holds a capability for its lifetime.
#define QV_SCOPED_CAPABILITY QV_TSA(scoped_lockable)
// A member read or written only with the lock held.
#define QV_GUARDED_BY(x) QV_TSA(guarded_by(x))
// A pointer member whose pointee is read or written only with the lock held.
#define QV_PT_GUARDED_BY(x) QV_TSA(pt_guarded_by(x))
// A function called with the lock(s) held.
#define QV_REQUIRES(...) QV_TSA(requires_capability(__VA_ARGS__))
// A function that takes the lock(s) and returns holding them.
#define QV_ACQUIRE(...) QV_TSA(acquire_capability(__VA_ARGS__))
// A function that releases the lock(s) it was called with.
#define QV_RELEASE(...) QV_TSA(release_capability(__VA_ARGS__))
// A function that takes the lock(s) when it returns the given value.
#define QV_TRY_ACQUIRE(...) QV_TSA(try_acquire_capability(__VA_ARGS__))
// A function called without the lock(s) held (it takes them itself).
#define QV_EXCLUDES(...) QV_TSA(locks_excluded(__VA_ARGS__))
// A function whose locking the analysis cannot follow; the comment at each
// use says why.
#define QV_NO_THREAD_SAFETY_ANALYSIS QV_TSA(no_thread_safety_analysis)
