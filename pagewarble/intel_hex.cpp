#include "intel_hex.hpp"

#include <climits>
#include <cstring>

std::uint8_t flash_image[IMAGE_SIZE];
std::uint32_t image_low = 0xFFFF;
std::uint32_t image_high = 0;

namespace {

// ':' + count + address + type + 255 data bytes + checksum: the longest valid record.
constexpr int MAX_RECORD_CHARS = 11 + 2 * 255;
// Room for the longest record with its CR LF; longer lines are counted, not kept.
constexpr std::size_t LINE_CAPACITY = MAX_RECORD_CHARS + 2;

constexpr std::uint8_t DATA_RECORD = 0x00;
constexpr std::uint8_t END_OF_FILE_RECORD = 0x01;
constexpr std::uint8_t EXTENDED_SEGMENT_RECORD = 0x02;
constexpr std::uint8_t START_SEGMENT_RECORD = 0x03;
constexpr std::uint8_t EXTENDED_LINEAR_RECORD = 0x04;
constexpr std::uint8_t START_LINEAR_RECORD = 0x05;

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return 0;
}

struct line_text {
    char text[LINE_CAPACITY + 1];
    int length; // the whole text's length, even where it did not fit
};

// Reads one line up to its line feed or the end of the file. The text ends at a zero
// byte or at the line ending (LF, or CR LF); nothing else is removed. Returns false at
// the end of the file when no character was left.
bool read_line(std::FILE* file, line_text& line) {
    std::size_t stored = 0;
    int length = 0;
    int last = 0;       // the text's last character
    bool ended = false; // a zero byte ended the text before the line feed
    bool any = false;
    bool newline = false;
    for (int c = std::getc(file); c != EOF; c = std::getc(file)) {
        any = true;
        if (c == '\n') {
            newline = true;
            break;
        }
        if (ended) {
            continue;
        }
        if (c == '\0') {
            ended = true;
            continue;
        }
        if (stored < LINE_CAPACITY) {
            line.text[stored++] = static_cast<char>(c);
        }
        if (length < INT_MAX) {
            ++length;
        }
        last = c;
    }
    // A carriage return belongs to the line ending only where a line feed follows it.
    if (newline && !ended && last == '\r') {
        if (static_cast<std::size_t>(length) == stored) {
            --stored;
        }
        --length;
    }
    line.text[stored] = '\0';
    line.length = length;
    return any;
}

int reject(const line_text& line) {
    std::fprintf(stderr, "line '%s' not ok\n", line.text);
    return -1;
}

} // namespace

void reset_image() {
    std::memset(flash_image, 0, sizeof flash_image);
    image_low = 0xFFFF;
    image_high = 0;
}

std::uint8_t hex_pair(const char* text) {
    return static_cast<std::uint8_t>(hex_digit(text[0]) * 16 + hex_digit(text[1]));
}

int read_intel_hex(std::FILE* file) {
    line_text line;
    while (read_line(file, line)) {
        const char* const text = line.text;
        const int length = line.length;
        if (text[0] != ':' || length < 11) {
            std::fprintf(stderr, "invalid INTEL HEX format, len: %d\n", length);
            return reject(line);
        }
        const int count = hex_pair(text + 1);
        const std::uint8_t address_high = hex_pair(text + 3);
        const std::uint8_t address_low = hex_pair(text + 5);
        const std::uint32_t address = address_high * 256U + address_low;
        const std::uint8_t type = hex_pair(text + 7);
        if (length != 11 + 2 * count) {
            std::fprintf(stderr, "invalid len: %d, expected %d\n", length, 11 + 2 * count);
            return reject(line);
        }

        unsigned sum = static_cast<unsigned>(count) + address_high + address_low + type;
        for (int k = 0; k < count; ++k) {
            sum += hex_pair(text + 9 + 2 * k);
        }
        const unsigned expected = (0U - sum) & 0xFFU;
        const std::uint8_t checksum = hex_pair(text + 9 + 2 * count);
        if (expected != checksum) {
            std::fprintf(stderr, "invalid checksum: sum: 0x%02x chcksum: 0x%02x\n", expected, checksum);
            return reject(line);
        }

        switch (type) {
        case DATA_RECORD:
            break;
        case END_OF_FILE_RECORD:
        case START_SEGMENT_RECORD:
        case START_LINEAR_RECORD:
            continue;
        case EXTENDED_SEGMENT_RECORD:
        case EXTENDED_LINEAR_RECORD: {
            // Only the base 0 keeps the data inside the 64 KiB image.
            if (count != 2) {
                std::fprintf(stderr, "invalid len: %d, expected %d\n", length, 11 + 2 * 2);
                return reject(line);
            }
            const unsigned base = hex_pair(text + 9) * 256U + hex_pair(text + 11);
            if (base != 0) {
                std::fprintf(stderr, "unsupported extended address: 0x%04x\n", base);
                return reject(line);
            }
            continue;
        }
        default:
            std::fprintf(stderr, "invalid record type: 0x%02x\n", type);
            return reject(line);
        }

        if (address + static_cast<std::uint32_t>(count) > IMAGE_SIZE) {
            std::fputs("invalid address: data passes 0xFFFF\n", stderr);
            return reject(line);
        }
        for (int k = 0; k < count; ++k) {
            flash_image[address + static_cast<std::uint32_t>(k)] = hex_pair(text + 9 + 2 * k);
        }
        if (count > 0) {
            const std::uint32_t last = address + static_cast<std::uint32_t>(count) - 1;
            if (address < image_low) {
                image_low = address;
            }
            if (last > image_high) {
                image_high = last;
            }
        }
    }
    return 0;
}
