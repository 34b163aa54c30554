// The consumer's own header of a common name: the library's headers must
// never pick it up in place of their own.
#error "the consumer's db/session.h was included by the library's headers"
