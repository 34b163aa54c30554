// Symbol visibility of libtarnwickdb: everything is hidden unless marked.
#ifndef TARNWICK_DB_EXPORT_H_
#define TARNWICK_DB_EXPORT_H_

#include "../platform/export.h"  // says so first when a program is built below C++17

#if defined(__GNUC__) || defined(__clang__)
#define TARNWICK_DB_EXPORT __attribute__((visibility("default")))
#else
#define TARNWICK_DB_EXPORT
#endif

#endif  // TARNWICK_DB_EXPORT_H_
