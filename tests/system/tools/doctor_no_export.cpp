// A module named as the resolver that lacks its export, for the doctor to tell from the real one.
extern "C" __attribute__((visibility("default"))) int NotTheResolver() { return 0; }
