#include "expectation.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "flash_frame.hpp"

namespace {

constexpr std::size_t CHUNK = 65536;

// Fills `out` with the next `count` expected bytes; returns how many there were.
std::size_t next_expected(expectation& e, std::uint8_t* out, std::size_t count) {
    switch (e.kind) {
    case expectation_kind::hex: {
        const std::size_t left = e.frame.size() > e.checked ? static_cast<std::size_t>(e.frame.size() - e.checked) : 0;
        const std::size_t take = count < left ? count : left;
        std::memcpy(out, e.frame.data() + e.checked, take);
        return take;
    }
    case expectation_kind::raw:
        return std::fread(out, 1, count, e.raw);
    case expectation_kind::zero: {
        constexpr auto length = static_cast<std::uint64_t>(ZERO_STREAM_LENGTH);
        const std::uint64_t left = length > e.checked ? length - e.checked : 0;
        const std::size_t take = count < left ? count : static_cast<std::size_t>(left);
        std::memset(out, 0, take);
        return take;
    }
    case expectation_kind::none:
        break;
    }
    return 0;
}

bool read_failed(const expectation& e) {
    if (e.kind == expectation_kind::raw && std::ferror(e.raw) != 0) {
        std::fprintf(stderr, "%s: %s\n", e.source.c_str(), std::strerror(errno));
        return true;
    }
    return false;
}

void mark_difference(expectation& e, std::uint64_t offset, double time) {
    e.differs = true;
    e.first_difference = offset;
    e.difference_time = time;
}

} // namespace

bool expect_hex(expectation& e, const std::string& path) {
    e.kind = expectation_kind::hex;
    e.source = path;
    // The report gives the range itself: the builder's lines for pagewarble's user stay out.
    const flash_frame frame = flash_frame_from_hex(path.c_str(), nullptr);
    if (frame.bytes == nullptr) {
        return false;
    }
    e.frame.assign(frame.bytes, frame.bytes + frame.length);
    std::free(frame.bytes);
    return true;
}

bool expect_raw(expectation& e, const std::string& path) {
    e.kind = expectation_kind::raw;
    e.source = path;
    e.raw = std::fopen(path.c_str(), "rb");
    if (e.raw == nullptr) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

void expect_zero(expectation& e) {
    e.kind = expectation_kind::zero;
    e.source = "zero stream";
}

void expectation_rewind(expectation& e) {
    e.checked = 0;
    e.differs = false;
    if (e.raw != nullptr) {
        std::rewind(e.raw);
    }
}

bool expectation_check(expectation& e, const std::uint8_t* bytes, const double* times, std::size_t count) {
    std::uint8_t expected[CHUNK];
    while (count > 0 && !e.differs && e.kind != expectation_kind::none) {
        const std::size_t want = count < CHUNK ? count : CHUNK;
        const std::size_t got = next_expected(e, expected, want);
        if (read_failed(e)) {
            return false;
        }
        for (std::size_t i = 0; i < got; ++i) {
            if (bytes[i] != expected[i]) {
                mark_difference(e, e.checked + i, times[i]);
                return true;
            }
        }
        if (got < want) {
            mark_difference(e, e.checked + got, times[got]); // the payload is longer
            return true;
        }
        e.checked += got;
        bytes += got;
        times += got;
        count -= got;
    }
    return true;
}

bool expectation_finish(expectation& e, std::uint64_t length, double end_time) {
    if (e.kind == expectation_kind::none || e.differs) {
        return true;
    }
    std::uint8_t one = 0;
    const std::size_t left = next_expected(e, &one, 1);
    if (read_failed(e)) {
        return false;
    }
    if (left > 0) {
        mark_difference(e, length, end_time); // the payload is shorter
    }
    return true;
}
