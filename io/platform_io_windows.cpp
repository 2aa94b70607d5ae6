#include "platform_io.hpp"

#include <sys/stat.h>

std::int64_t file_length(std::FILE* file) {
    if (_fseeki64(file, 0, SEEK_END) != 0) {
        return -1;
    }
    const std::int64_t length = _ftelli64(file);
    _fseeki64(file, 0, SEEK_SET);
    return length;
}

bool is_directory(std::FILE* file) {
    struct _stat64 info {};
    return _fstat64(_fileno(file), &info) == 0 && (info.st_mode & _S_IFDIR) != 0;
}

// Large pages on Windows need a privilege that ordinary users lack: no hint is given.
void prefer_huge_pages(void* /*buffer*/, std::size_t /*size*/) {
}

// A write to a closed pipe fails with EPIPE here anyway: there is no signal for it.
void ignore_broken_pipe() {
}
