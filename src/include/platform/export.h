// Symbol visibility of the platform libraries. Everything is hidden by
// default; these macros mark what a library offers to the programs that
// link it.
#ifndef TARNWICK_PLATFORM_EXPORT_H_
#define TARNWICK_PLATFORM_EXPORT_H_

// Each public header that needs C++17 includes this one (or db/export.h)
// before it declares anything, so that a program built below C++17 is told
// so first, not with an error about std::string_view deep in a header.
#if __cplusplus < 201703L
#error "the headers of libtarnwickdb and its platform libraries need C++17 or later (-std=c++17)"
#endif

#if defined(__GNUC__) || defined(__clang__)
#define TARNWICK_PLATFORM_VISIBLE __attribute__((visibility("default")))
#else
#define TARNWICK_PLATFORM_VISIBLE
#endif

#define PELLDBQUERY_EXPORT TARNWICK_PLATFORM_VISIBLE
#define TARNWICK_PREF_EXPORT TARNWICK_PLATFORM_VISIBLE

#endif  // TARNWICK_PLATFORM_EXPORT_H_
