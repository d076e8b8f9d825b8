#pragma once
namespace base {
// Keeps freed blocks of up to a few MiB in the heap instead of returning them to the kernel. Sealed records,
// screen frames and clipboard chunks are large, short-lived and made again at once; with glibc's defaults
// every one of them is a fresh mmap whose pages fault in again, which costs more than the work itself.
void tuneAllocator();
}  // namespace base
