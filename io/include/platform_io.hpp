// The few operating-system calls for files, pipes and memory that differ between
// platforms. One file per platform implements them: platform_io_linux.cpp and
// platform_io_windows.cpp; the browser's module, which opens no files, implements only
// the huge-page hint (web/platform_web.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Length of an open file as a 64-bit number, so that files past 2 GiB are measured
// right; leaves the file at its start. -1, with errno set, when it cannot be measured
// (a pipe, say).
std::int64_t file_length(std::FILE* file);

// Whether the open file is a directory (which some platforms let fopen open).
bool is_directory(std::FILE* file);

// A hint that `size` bytes at `buffer` are about to be written once front to back;
// where the system offers huge pages for them, fewer page faults follow. Nothing
// changes for the caller if the hint is ignored.
void prefer_huge_pages(void* buffer, std::size_t size);

// Makes a write to a pipe whose reader has gone fail with EPIPE, to be reported like any
// other failed write, instead of ending the process silently by a signal.
void ignore_broken_pipe();
