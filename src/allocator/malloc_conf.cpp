// The executables run on jemalloc: a message passes through a few hundred
// small allocations while it is read and written again, on every thread at
// once, and the C library's allocator spent a fifth of a recovery in them.
//
// Four arenas hold what the threads' caches give back, which keeps the
// heap small without costing speed; freed pages go back to the system after
// a second, and are given back at once rather than kept lazily.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "narenas:4,dirty_decay_ms:1000,muzzy_decay_ms:0";
}
