// File streams whose descriptor is opened close-on-exec (O_CLOEXEC), in the
// shape of std::ifstream and std::ofstream: a program that the host process
// starts while a stream file, tag file or calibration file is open does not
// inherit the file. The standard streams offer no way to ask for that, and
// setting the flag after the open leaves a window in which another thread's
// fork and exec can take the descriptor along.
#pragma once

#include <ext/stdio_filebuf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <istream>
#include <memory>
#include <ostream>
#include <string>

namespace qarn::timing {

namespace detail {

// Opens `path` for the stream mode: `in` reads an existing file; `out`
// creates or truncates it (0666 less the umask), as the standard streams do.
inline int open_cloexec(const std::string& path, std::ios_base::openmode mode) {
  int flags = O_CLOEXEC;
  if (mode & std::ios_base::out) {
    flags |= ((mode & std::ios_base::in) ? O_RDWR : O_WRONLY) | O_CREAT;
    if (mode & std::ios_base::app) flags |= O_APPEND;
    else if ((mode & std::ios_base::trunc) || !(mode & std::ios_base::in)) flags |= O_TRUNC;
  } else {
    flags |= O_RDONLY;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

using CloexecBuffer = __gnu_cxx::stdio_filebuf<char>;

// Owns the file buffer; a base of the stream, so that the buffer exists
// before the stream is given it and goes after the stream.
struct CloexecBufferHolder {
  std::unique_ptr<CloexecBuffer> buffer = std::make_unique<CloexecBuffer>();
};

template <class Base, std::ios_base::openmode kMode>
class CloexecFileStream : private CloexecBufferHolder, public Base {
 public:
  CloexecFileStream() : CloexecBufferHolder(), Base(buffer.get()) {}
  CloexecFileStream(const CloexecFileStream&) = delete;
  CloexecFileStream& operator=(const CloexecFileStream&) = delete;

  // Opens `path` (closing an open file first, without a report) with a file
  // buffer of `buffer_bytes`. A failure leaves the stream closed with its
  // failbit set.
  void open(const std::string& path, std::ios_base::openmode mode = kMode, size_t buffer_bytes = BUFSIZ) {
    buffer->close();
    const int fd = open_cloexec(path, mode | kMode);
    if (fd < 0) {
      this->setstate(std::ios_base::failbit);
      return;
    }
    auto opened = std::make_unique<CloexecBuffer>(fd, mode | kMode, buffer_bytes);
    this->rdbuf(opened.get());  // also clears the state
    buffer = std::move(opened);
  }

  bool is_open() const { return buffer->is_open(); }

  // Writes out the buffer and closes the descriptor; sets failbit when
  // either fails or nothing was open, as the standard streams do.
  void close() {
    if (buffer->close() == nullptr) this->setstate(std::ios_base::failbit);
  }
};

}  // namespace detail

using CloexecInFile = detail::CloexecFileStream<std::istream, std::ios_base::in>;
using CloexecOutFile = detail::CloexecFileStream<std::ostream, std::ios_base::out>;

}  // namespace qarn::timing
