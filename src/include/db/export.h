// Symbol visibility of libtarnwickdb: everything is hidden unless marked.
#ifndef TARNWICK_DB_EXPORT_H_
#define TARNWICK_DB_EXPORT_H_

#if defined(__GNUC__) || defined(__clang__)
#define TARNWICK_DB_EXPORT __attribute__((visibility("default")))
#else
#define TARNWICK_DB_EXPORT
#endif

#endif  // TARNWICK_DB_EXPORT_H_
