// The platform calls of the signal code in the browser's WebAssembly module: files live
// in the module's in-memory file system, and memory has no huge pages to ask for.
#include <sys/stat.h>

#include "platform.hpp"

std::int64_t file_length(std::FILE* file) {
    if (fseeko(file, 0, SEEK_END) != 0) {
        return -1;
    }
    const std::int64_t length = ftello(file);
    fseeko(file, 0, SEEK_SET);
    return length;
}

bool is_directory(std::FILE* file) {
    struct stat info {};
    return fstat(fileno(file), &info) == 0 && S_ISDIR(info.st_mode);
}

void prefer_huge_pages(void* /*buffer*/, std::size_t /*size*/) {
}
