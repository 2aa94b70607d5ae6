#include "intel_hex.hpp"

#include <climits>
#include <cstring>
#include <string>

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

// The value of a hexadecimal digit (either case), or -1 for any other character.
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

int hex_digit(char c) {
    const int value = hex_value(c);
    return value < 0 ? 0 : value;
}

struct line_text {
    char text[LINE_CAPACITY + 1];
    std::size_t stored; // characters kept in text, zero bytes included
    int length;         // the whole text's length, even where it did not fit
};

// Reads one line up to its line feed or the end of the file. The text ends at the line
// ending (LF, or CR LF); every other byte, a zero byte too, is part of it. Returns false
// at the end of the file when no character was left.
bool read_line(std::FILE* file, line_text& line) {
    std::size_t stored = 0;
    int length = 0;
    int last = 0; // the text's last character
    bool any = false;
    bool newline = false;
    for (int c = std::getc(file); c != EOF; c = std::getc(file)) {
        any = true;
        if (c == '\n') {
            newline = true;
            break;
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
    if (newline && last == '\r') {
        if (static_cast<std::size_t>(length) == stored) {
            --stored;
        }
        --length;
    }
    line.text[stored] = '\0';
    line.stored = stored;
    line.length = length;
    return any;
}

// The line's text as the terminal should show it: control characters, zero bytes and
// bytes outside ASCII as \xHH, so the message shows what is really in the file.
std::string shown(const char* text, std::size_t length) {
    static const char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(length);
    for (std::size_t k = 0; k < length; ++k) {
        const auto c = static_cast<unsigned char>(text[k]);
        if (c < 0x20 || c >= 0x7F) {
            out += "\\x";
            out += DIGITS[c >> 4];
            out += DIGITS[c & 0x0F];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

int reject(const line_text& line) {
    std::fprintf(stderr, "line '%s' not ok\n", shown(line.text, line.stored).c_str());
    return -1;
}

// The fields of a record line that come before its data.
struct record {
    int count; // data bytes
    std::uint8_t address_high;
    std::uint8_t address_low;
    std::uint32_t address;
    std::uint8_t type;
};

// Line framing: a record starts with a colon and has at least its fixed fields.
int check_framing(const line_text& line) {
    if (line.text[0] != ':' || line.length < 11) {
        std::fprintf(stderr, "invalid INTEL HEX format, len: %d\n", line.length);
        return -1;
    }
    return 0;
}

record read_fields(const char* text) {
    record fields{};
    fields.count = hex_pair(text + 1);
    fields.address_high = hex_pair(text + 3);
    fields.address_low = hex_pair(text + 5);
    fields.address = fields.address_high * 256U + fields.address_low;
    fields.type = hex_pair(text + 7);
    return fields;
}

// Length: the line holds exactly the fixed fields and `data_bytes` data bytes.
int check_length(const line_text& line, int data_bytes) {
    const int expected = 11 + 2 * data_bytes;
    if (line.length != expected) {
        std::fprintf(stderr, "invalid len: %d, expected %d\n", line.length, expected);
        return -1;
    }
    return 0;
}

// Characters: after its colon a record holds hexadecimal digits only. Anything else (a
// zero byte too) is damage that must not be read as a digit.
int check_characters(const line_text& line) {
    for (std::size_t k = 1; k < line.stored; ++k) {
        if (hex_value(line.text[k]) < 0) {
            std::fprintf(stderr, "invalid character '%s' in column %d\n", shown(line.text + k, 1).c_str(),
                         static_cast<int>(k + 1));
            return -1;
        }
    }
    return 0;
}

// Checksum: all bytes of the record, the checksum included, add up to 0 modulo 256.
int check_checksum(const char* text, const record& fields) {
    unsigned sum = static_cast<unsigned>(fields.count) + fields.address_high + fields.address_low + fields.type;
    for (int k = 0; k < fields.count; ++k) {
        sum += hex_pair(text + 9 + 2 * k);
    }
    const unsigned expected = (0U - sum) & 0xFFU;
    const std::uint8_t checksum = hex_pair(text + 9 + 2 * fields.count);
    if (expected != checksum) {
        std::fprintf(stderr, "invalid checksum: sum: 0x%02x chcksum: 0x%02x\n", expected, checksum);
        return -1;
    }
    return 0;
}

enum class record_use { store, skip, reject };

// Record-type policy: data is stored; end of file and start addresses are checked and
// skipped; an extended address is accepted only as the base 0, which keeps the data
// inside the 64 KiB image; any other type is refused.
record_use check_type(const line_text& line, const record& fields) {
    switch (fields.type) {
    case DATA_RECORD:
        return record_use::store;
    case END_OF_FILE_RECORD:
    case START_SEGMENT_RECORD:
    case START_LINEAR_RECORD:
        return record_use::skip;
    case EXTENDED_SEGMENT_RECORD:
    case EXTENDED_LINEAR_RECORD: {
        if (check_length(line, 2) != 0) {
            return record_use::reject;
        }
        const unsigned base = hex_pair(line.text + 9) * 256U + hex_pair(line.text + 11);
        if (base != 0) {
            std::fprintf(stderr, "unsupported extended address: 0x%04x\n", base);
            return record_use::reject;
        }
        return record_use::skip;
    }
    default:
        std::fprintf(stderr, "invalid record type: 0x%02x\n", fields.type);
        return record_use::reject;
    }
}

// Address range and store: the data must end inside the image; the bounds widen to it.
int store_data(const char* text, const record& fields) {
    const auto count = static_cast<std::uint32_t>(fields.count);
    if (fields.address + count > IMAGE_SIZE) {
        std::fputs("invalid address: data passes 0xFFFF\n", stderr);
        return -1;
    }
    for (std::uint32_t k = 0; k < count; ++k) {
        flash_image[fields.address + k] = hex_pair(text + 9 + 2 * k);
    }
    if (count > 0) {
        const std::uint32_t last = fields.address + count - 1;
        if (fields.address < image_low) {
            image_low = fields.address;
        }
        if (last > image_high) {
            image_high = last;
        }
    }
    return 0;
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
        if (check_framing(line) != 0) {
            return reject(line);
        }
        const record fields = read_fields(line.text);
        if (check_length(line, fields.count) != 0 || check_characters(line) != 0 ||
            check_checksum(line.text, fields) != 0) {
            return reject(line);
        }
        const record_use use = check_type(line, fields);
        if (use == record_use::reject || (use == record_use::store && store_data(line.text, fields) != 0)) {
            return reject(line);
        }
    }
    return 0;
}

void write_hex_data_record(std::FILE* file, std::uint32_t address, const std::uint8_t* bytes, std::uint32_t count) {
    unsigned sum = count + (address >> 8 & 0xFFU) + (address & 0xFFU);
    std::fprintf(file, ":%02X%04X00", count, address);
    for (std::uint32_t k = 0; k < count; ++k) {
        std::fprintf(file, "%02X", bytes[k]);
        sum += bytes[k];
    }
    std::fprintf(file, "%02X\n", (0x100U - (sum & 0xFFU)) & 0xFFU);
}
