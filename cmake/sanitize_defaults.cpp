// Linked into every program of the sanitizer build. UBSan's checks there
// trap instead of calling their runtime, so the trap (an illegal
// instruction) is what AddressSanitizer must turn into a report with the
// stack and the file and line of the check; ASAN_OPTIONS still overrides.
extern "C" const char* __asan_default_options() { return "handle_sigill=1"; }
