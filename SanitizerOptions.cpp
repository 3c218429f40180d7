// Built into the program only under KORAVEL_SANITIZE: the sanitizer runtime's
// defaults for it, read once at start-up before any thread exists.
//
// intercept_tls_get_addr=0: libfbclient is loaded with dlopen, so its
// thread-local data lives in blocks that glibc allocates with malloc when a
// thread first touches them (the main thread does so last, in the library's own
// exit handler, which calls fb_shutdown). GCC 12's runtime guesses each such
// block's bounds from a header it expects before any block that starts 16 bytes
// into a page; the address sanitizer's allocator puts blocks there often, the
// guess then reads a chunk header as bounds, and the leak check at exit scans
// from address 0x95 and dies ("Tracer caught signal 11", exit status 134).
// Without the interception those blocks are simply not scanned: they hold
// nothing but the client library's own pointers.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
