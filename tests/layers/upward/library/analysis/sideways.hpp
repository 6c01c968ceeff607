// Analysis reaching sideways into the files.
#include "files/file_handles.hpp"
