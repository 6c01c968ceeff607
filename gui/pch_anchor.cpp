// The object the shared precompiled header is made for (gui/CMakeLists.txt).
