#include "platform_io.hpp"

#include <csignal>

#include <sys/mman.h>
#include <sys/stat.h>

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

void prefer_huge_pages(void* buffer, std::size_t size) {
    // Only whole huge pages inside the buffer can be backed by them.
    constexpr std::uintptr_t HUGE_PAGE = std::uintptr_t{1} << 21;
    const auto first = (reinterpret_cast<std::uintptr_t>(buffer) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const auto last = (reinterpret_cast<std::uintptr_t>(buffer) + size) & ~(HUGE_PAGE - 1);
    if (last > first) {
        madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
}

void ignore_broken_pipe() {
    std::signal(SIGPIPE, SIG_IGN);
}
