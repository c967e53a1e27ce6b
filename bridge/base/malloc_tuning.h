// Allocator settings for a process that handles phone replies of several MB
// (screenshots as base64).
#pragma once

namespace quillor {

/// Lets malloc keep and reuse large buffers instead of mapping fresh pages
/// for every reply and handing them back afterwards: on some machines
/// touching new memory costs more than converting the reply. Call once at
/// start, before threads exist.
void keepLargeBuffers();

}  // namespace quillor
