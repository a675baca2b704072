// nivor::config: build-wide macros shared by the library and its callers.
//
// NIVOR_THREAD_DECL is the one export macro. The library is compiled with
// -fvisibility=hidden -fvisibility-inlines-hidden, so only what carries this
// macro (non-inline functions, and the type descriptions of marked classes)
// leaves the shared object. Inline members of marked classes stay hidden:
// each module carries its own copy, which is what the layout contracts are
// for.
//
// NIVOR_VERIFY is the always-on consistency check. It does not depend on
// NDEBUG: a failed check ends the process through the platform's assertion
// report (expression text, file, line, function), exactly like assert(). The
// header also refuses, at compile time, the configurations that cannot work
// (below), and defines the thread-safety annotations of the clang analysis.
//
// Concurrently: nothing here has state; a NIVOR_VERIFY may be evaluated on
// any number of threads at once.
//
// Blocks: nothing here waits.
//
// Throws: nothing; a failed NIVOR_VERIFY does not throw, it ends the process.
//
// Interruption: nothing here is an interruption point.
//
// Checked: NIVOR_VERIFY(expr) reports `expr` as written,
// NIVOR_VERIFY_TEXT(expr, text) reports `text`; the report names the file and
// function the check is written in.
#ifndef NIVOR_CONFIG_HPP
#define NIVOR_CONFIG_HPP

// Configurations that cannot work, stopped here rather than at run time.
// The library is built once against the C++ library's normal mode, and the
// thread record its code shares with the headers' code holds standard
// containers; libstdc++'s debug mode gives those containers another layout,
// so a program built with it would corrupt the record at its first thread
// start. Interruption and every error are delivered as exceptions, and the
// exception and future machinery identifies types at run time.
#if defined(_GLIBCXX_DEBUG)
#error \
    "nivor does not support _GLIBCXX_DEBUG: the library shares objects holding standard containers with these headers, and debug mode changes their layout (_GLIBCXX_ASSERTIONS checks without changing it)"
#endif
#if !defined(__cpp_exceptions) && !defined(__EXCEPTIONS)
#error \
    "nivor needs C++ exceptions (interruption and errors are exceptions): do not build with -fno-exceptions"
#endif
#if defined(__GNUC__) && !defined(__GXX_RTTI)
#error "nivor needs run-time type information: do not build with -fno-rtti"
#endif

#include <assert.h>

#if defined(__GNUC__) || defined(__clang__)
#define NIVOR_THREAD_DECL __attribute__((visibility("default")))
// For an inline member of an exported class that is defined outside the
// class: -fvisibility-inlines-hidden does not reach it, so without this a
// build that does not inline it (Debug, MinSizeRel) exports a copy.
#define NIVOR_INLINE_HIDDEN __attribute__((visibility("hidden")))
#define NIVOR_NORETURN __attribute__((noreturn))
#define NIVOR_CURRENT_FUNCTION __PRETTY_FUNCTION__
#define NIVOR_LIKELY(x) __builtin_expect(!!(x), 1)
#define NIVOR_UNLIKELY(x) __builtin_expect(!!(x), 0)
#define NIVOR_NOINLINE __attribute__((noinline))
#else
#define NIVOR_THREAD_DECL
#define NIVOR_INLINE_HIDDEN
#define NIVOR_NORETURN [[noreturn]]
#define NIVOR_CURRENT_FUNCTION __func__
#define NIVOR_LIKELY(x) (x)
#define NIVOR_UNLIKELY(x) (x)
#define NIVOR_NOINLINE
#endif

// The platform's assertion report, declared here because <assert.h> may
// leave it undeclared under NDEBUG. The declarations match the C library's.
#if defined(__APPLE__)
extern "C" void __assert_rtn(const char*, const char*, int, const char*) __attribute__((noreturn));
#define NIVOR_ASSERTION_REPORT(text) __assert_rtn(NIVOR_CURRENT_FUNCTION, __FILE__, __LINE__, text)
#else
// The C library's own name, declared as the C library declares it:
// NOLINTNEXTLINE(bugprone-reserved-identifier)
extern "C" void __assert_fail(const char* assertion, const char* file, unsigned int line,
                              const char* function) noexcept __attribute__((noreturn));
#define NIVOR_ASSERTION_REPORT(text) __assert_fail(text, __FILE__, __LINE__, NIVOR_CURRENT_FUNCTION)
#endif

// The report quotes the expression as written. NIVOR_VERIFY_TEXT reports
// `text` instead: the report texts are part of the contract and name the
// platform's calls ("!pthread_join(...)"), while the code makes those calls
// through the posix layer under other names.
#define NIVOR_VERIFY(expr) NIVOR_VERIFY_TEXT(expr, #expr)
#define NIVOR_VERIFY_TEXT(expr, text) \
  (NIVOR_LIKELY(static_cast<bool>(expr)) ? static_cast<void>(0) : NIVOR_ASSERTION_REPORT(text))

// Clang thread-safety analysis; no-ops for other compilers.
#if defined(__clang__)
#define NIVOR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define NIVOR_THREAD_ANNOTATION(x)
#endif
#define NIVOR_CAPABILITY(x) NIVOR_THREAD_ANNOTATION(capability(x))
#define NIVOR_SCOPED_CAPABILITY NIVOR_THREAD_ANNOTATION(scoped_lockable)
#define NIVOR_GUARDED_BY(x) NIVOR_THREAD_ANNOTATION(guarded_by(x))
#define NIVOR_PT_GUARDED_BY(x) NIVOR_THREAD_ANNOTATION(pt_guarded_by(x))
#define NIVOR_ACQUIRE(...) NIVOR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define NIVOR_TRY_ACQUIRE(...) NIVOR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define NIVOR_RELEASE(...) NIVOR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define NIVOR_ACQUIRE_SHARED(...) NIVOR_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define NIVOR_RELEASE_SHARED(...) NIVOR_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define NIVOR_TRY_ACQUIRE_SHARED(...) \
  NIVOR_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define NIVOR_REQUIRES(...) NIVOR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define NIVOR_ACQUIRED_AFTER(...) NIVOR_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define NIVOR_NO_THREAD_SAFETY_ANALYSIS NIVOR_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // NIVOR_CONFIG_HPP
