// LeakSanitizer's suppressions for this test program (read at exit when
// the ASan build runs it). Fontconfig keeps caches for the process's life
// once Qt has laid out text; those are not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
