// AddressSanitizer's defaults for every program of the sanitizer build: the
// test programs and the engine's programs they start (ASAN_OPTIONS adds to
// them and may override them).
//
// intercept_tls_get_addr=0: with it on, the runtime records each block of
// dynamic thread-local storage (the libraries loaded with dlopen, FFmpeg
// among them) by guessing the C library's block layout; a block that
// malloc placed 16 bytes into a page is taken for an old layout, a size
// and start are read from the allocator's own header before it, and the
// leak check at exit then scans that bogus range and dies ("Tracer caught
// signal 11", "LeakSanitizer has encountered a fatal error"): about one
// program end in a hundred for a program whose main thread touched such a
// block, whatever its test did. Off, those blocks are still scanned as the
// heap blocks they are, reached through the thread's block table.
extern "C" const char* __asan_default_options()
{
    return "intercept_tls_get_addr=0";
}
