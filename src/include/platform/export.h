// Symbol visibility of the platform libraries. Everything is hidden by
// default; these macros mark what a library offers to the programs that
// link it.
#ifndef TARNWICK_PLATFORM_EXPORT_H_
#define TARNWICK_PLATFORM_EXPORT_H_

#if defined(__GNUC__) || defined(__clang__)
#define TARNWICK_PLATFORM_VISIBLE __attribute__((visibility("default")))
#else
#define TARNWICK_PLATFORM_VISIBLE
#endif

#define PELLDBQUERY_EXPORT TARNWICK_PLATFORM_VISIBLE
#define TARNWICK_PREF_EXPORT TARNWICK_PLATFORM_VISIBLE

#endif  // TARNWICK_PLATFORM_EXPORT_H_
