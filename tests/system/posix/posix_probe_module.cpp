// A shared module for the tests of LoadLibraryA: built in two folders, each copy answering with
// the number of its own folder.
extern "C" __attribute__((visibility("default"))) int ProbeAnswer() { return TMX_PROBE_ANSWER; }
