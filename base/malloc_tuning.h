// Allocator settings for a process that handles phone replies of several MB
// (screenshots as base64), and the hand-back of memory after a burst.
#pragma once

namespace quillor {

/// Lets malloc keep and reuse large buffers instead of mapping fresh pages
/// for every reply and handing them back afterwards: on some machines
/// touching new memory costs more than converting the reply. Call once at
/// start, before threads exist.
void keepLargeBuffers();

/// Gives the free memory that malloc keeps (in every thread's arena) back to
/// the system. For the end of a burst that will not come back soon, such as
/// a drained backlog of jobs: keepLargeBuffers makes malloc hold on to it.
/// Thread-safe.
void returnFreeMemory();

}  // namespace quillor
