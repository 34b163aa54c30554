// The one way this project reaches SOCI.
//
// Debian's SOCI build announces Boost support in soci-config.h, but the
// package does not depend on Boost's headers, so <soci/soci.h> fails to
// compile on a machine without them. Nothing here uses SOCI's Boost
// integrations (they only add conversions for Boost types, and no class
// layout depends on them), so they are switched off before SOCI is read.
// Callers that include the library's headers inherit this choice.
#ifndef TARNWICK_PLATFORM_SOCI_H_
#define TARNWICK_PLATFORM_SOCI_H_

#include <soci/soci-config.h>

#undef SOCI_HAVE_BOOST
#undef SOCI_HAVE_BOOST_DATE_TIME
#undef SOCI_USE_BOOST

#include <soci/soci.h>

#endif  // TARNWICK_PLATFORM_SOCI_H_
