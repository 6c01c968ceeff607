// The library's tag stream as the other product-level functions of a handle
// see it.
#pragma once

struct zr_device;

// Ends a library tag stream on the handle, if one is installed: joins its
// reader thread, stops the instrument's stream unless the reader had failed
// (whatever fails is ignored) and drops reader and wrapper. Keeps the
// number of tags the reader dropped for zr_get_tag_stream_stats.
void stop_library_tag_stream(zr_device* device);
