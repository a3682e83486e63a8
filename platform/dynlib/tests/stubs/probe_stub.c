/* A library with two entry points for the binding tests (the second one is
   left out when built with STUB_WITHOUT_SECOND). Each answers which build it
   belongs to. */
#define EXPORT __attribute__((visibility("default")))

#ifdef STUB_WITHOUT_SECOND
#define STUB_ID 2
#else
#define STUB_ID 1
#endif

EXPORT int tw_probe_first(void) { return STUB_ID; }
#ifndef STUB_WITHOUT_SECOND
EXPORT int tw_probe_second(void) { return 10 * STUB_ID; }
#endif
