// The baseline of the first-load bench: a module with one export and nothing to set up, built as
// libtulmex.so is built (C++, position-independent, the same flags).
extern "C" __attribute__((visibility("default"))) int TrivialCall() { return 1; }
