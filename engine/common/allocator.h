#pragma once

// What the engine asks of whichever allocator the executable was linked
// with. The executables link jemalloc (src/allocator); test binaries and
// the libraries alone run on the C library's allocator. Both calls are
// cheap enough to make between batches of work.
namespace qx {

// True when jemalloc serves malloc in this process.
bool jemalloc_in_use();

// Gives memory that was freed back to the system. jemalloc does this by
// itself over time, so it only has it done now for what has aged; the C
// library's allocator keeps freed memory inside its arenas until told.
void release_freed_memory();

// Many threads free buffers of up to 32 MB (attachment data, whole
// messages). The C library's allocator would map and fault each one, or,
// with its sliding threshold, keep everything it freed at an arena's top:
// its mmap threshold is fixed at 32 MB instead. jemalloc needs nothing.
void bound_allocator_retention();

}  // namespace qx
