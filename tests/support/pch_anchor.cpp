// The object the shared precompiled headers are made for (tests/CMakeLists.txt).
