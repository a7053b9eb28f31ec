// libre.h - includes libre's headers the way this build of it needs.
//
// Debian's libre 1.1.0 wants HAVE_INTTYPES_H, HAVE_STDBOOL_H and HAVE_INET6
// defined before <re.h> (without them it misses uint32_t and redefines bool
// in C++).  The target that links libre defines them; this header checks.
// It also includes libre's debug module, which <re.h> leaves out.
#pragma once

#if !defined(HAVE_INTTYPES_H) || !defined(HAVE_STDBOOL_H) || !defined(HAVE_INET6)
#error "build with the control_lines_sip target's compile definitions (HAVE_INTTYPES_H HAVE_STDBOOL_H HAVE_INET6)"
#endif

extern "C" {
#include <re.h>
}
// <re.h> leaves out the debug module (its handler and levels); it wants a
// module name and a level for its own macros, which this code does not use.
#ifndef DEBUG_MODULE
#define DEBUG_MODULE "norvak"
#define DEBUG_LEVEL 0
#endif
#include <re_dbg.h>
