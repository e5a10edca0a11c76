// Linked into every program of the sanitizer tree: the runtimes read these defaults before the environment's
// ASAN_OPTIONS, LSAN_OPTIONS and UBSAN_OPTIONS, so a test run by hand, by CTest or through a script reports
// the same faults as `make test`.

extern "C" {

// Leaks inside Qt's and the Vulkan driver's own objects are not findings; lsan.supp names only their frames.
const char* __lsan_default_options() { return "suppressions=" QV_LSAN_SUPPRESSIONS ":print_suppressions=0"; }

// Undefined behaviour ends the test that met it, and says where it came from.
const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

// Libraries stay loaded to the end of the process. The Vulkan loader unloads its driver when the last
// instance goes; the leak check at exit then no longer scans the driver's globals, so everything they
// still point to shows as leaked, allocated from code it can no longer name.
int dlclose(void*) { return 0; }
}
