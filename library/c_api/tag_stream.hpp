// The library's tag stream as the other product-level functions of a handle
// see it.
#pragma once

#include <qarn/qarn_timing.h>

struct zr_device;

// Ends a library tag stream on the handle, if one is installed: joins its
// reader thread, then stops the instrument's stream (unacknowledged) whatever
// the reader reported, and drops reader and wrapper. Keeps the number of
// tags the reader dropped for zr_get_tag_stream_stats. Returns the first
// failure: the reader's stored one (its status, ZR_IO_ERROR when it has
// none), else the stream stop's status; ZR_OK when no tag stream ran. The
// one way both zr_stop_tag_stream and the steps that end a tag stream before
// their own work (a new start, a capture) stop it.
zr_status stop_library_tag_stream(zr_device* device);
