// The test program's own heap: malloc and its family replaced over glibc's,
// so that the n-th allocation can be made to fail, the blocks still held
// can be counted, and every block carries a canary after its end and a
// guard before its start that are checked when it is freed or resized. A
// broken guard ends the program with a line naming the block.
#pragma once

namespace gbntest {

// False where the allocator cannot be replaced (a sanitizer owns it, or
// there is no glibc): then nothing below fails, counts or guards.
bool AllocatorReplaced();

// The n-th allocation from now on (n from 1) fails; with thisThreadOnly,
// the n-th of the calling thread, so that a sweep is the same on every run
// however other threads allocate meanwhile.
void ArmAllocations(long n, bool thisThreadOnly = false);
// Stops failing; true when the armed allocation was reached.
bool DisarmAllocations();
// Blocks allocated and not yet freed, over the whole process.
long LiveBlocks();

}  // namespace gbntest
