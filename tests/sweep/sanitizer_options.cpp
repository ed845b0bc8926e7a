// Under the thread sanitizer a report ends the process that made it, so that the sweep counts it
// as a crash of the case that ran and names that case.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_options() { return "halt_on_error=1"; }
#endif
