/* The protocol in numbers: what the senders put on the line, what the decoder, the web
 * page, the receiver core and the bootloader expect there, and the status codes the
 * bootloader reports. Every other file takes these numbers from here.
 *
 * Plain C99 with macros of integer constants, so that the device's C, the preprocessor's
 * #if and the host's C++ (through protocol.hpp) all read the same numbers; the C++ side
 * sees them in the types it counts in (std::uint8_t levels and marks, int run lengths,
 * unsigned sizes and addresses).
 */
#ifndef WARBLE_PROTOCOL_H
#define WARBLE_PROTOCOL_H

#include <stdint.h>

/* The two levels of the waveform's 8-bit samples. */
#define LEVEL_HIGH ((uint8_t)0xFF)
#define LEVEL_LOW ((uint8_t)0x00)

/* Run lengths in T, the sender's sample period: a 0 bit, a 1 bit; the lead-in (two 0x00
 * bytes, 32 T), the sync mark (9 T + 9 T) and the end mark (6 T + 6 T). */
#define ZERO_BIT_RUN 2
#define ONE_BIT_RUN 3
#define LEAD_IN_SAMPLES 32
#define SYNC_RUN 9
#define END_RUN 6
#define FIXED_SAMPLES (LEAD_IN_SAMPLES + 2 * SYNC_RUN + 2 * END_RUN)

/* The flash frame: FRAME_MARK, the first page's address (2 bytes, big-endian), the page
 * count (2 bytes, big-endian), then per page PAGE_SIZE bytes and at CHECK_BYTE_OFFSET
 * the exclusive or of those bytes. Pages are cut from a 64 KiB memory image. */
#define FRAME_MARK ((uint8_t)'$')
#define FRAME_HEADER_SIZE 5
/* Emscripten's C library names the memory page PAGE_SIZE (65536) in <limits.h>: the
 * flash page is this one. A C++ standard header included after this file brings that
 * definition back, so files using PAGE_SIZE include those headers first. */
#undef PAGE_SIZE
#define PAGE_SIZE 128u
#define CHECK_BYTE_OFFSET PAGE_SIZE
#define PAGE_RECORD_SIZE (PAGE_SIZE + 1u)
#define IMAGE_SIZE UINT32_C(0x10000)

/* The board's application area ends here: our ATmega328P bootloader takes pages below
 * this address only and refuses a frame reaching beyond. The page from here to the boot
 * section (BOOT_STATE_ADDRESS) is the bootloader's own record of what flash holds; its
 * 4 KiB section follows at BOOT_SECTION_START. */
#define APPLICATION_END 0x6F80u
#define BOOT_SECTION_START 0x7000u

/* The bootloader's record, the first bytes of the page at BOOT_STATE_ADDRESS: a kind and
 * its complement (so that a half-written or erased page reads as no record), then for a
 * frame written once and waiting for the same sound again its header's start address
 * and page count (big-endian, as in the header). Erased flash (0xFF) is no record:
 * nothing verified, nothing starts. The application cannot write flash (only code in the
 * boot section may), so only the bootloader changes it. */
#define BOOT_STATE_ADDRESS APPLICATION_END
#define BOOT_STATE_SIZE 6u
#define BOOT_STATE_WHOLE ((uint8_t)0x5A)   /* flash holds a verified application */
#define BOOT_STATE_PENDING ((uint8_t)0xA5) /* a frame written once, not yet verified */

/* The seal: a check of the whole frame that a sealed image carries in the last
 * SEAL_SIZE bytes of its last page, found there without a search. SEAL_MARKER_SIZE
 * marker bytes (SEAL_MARKER_0..3, a pattern neither zero fill, erased flash nor text
 * makes), then the CRC (little-endian, 4 bytes). The CRC is CRC-32C (Castagnoli:
 * reflected polynomial 0x82F63B78, initial value and final exclusive or 0xFFFFFFFF)
 * over the header's start address and page count (4 bytes, big-endian as sent) and then
 * every page byte of the frame before the CRC itself, the marker included; not over the
 * pages' check bytes. CRC-32C keeps a Hamming distance of 4 (every 1, 2 and 3 bit error
 * seen) up to 2^31 bits, far beyond the largest frame (28.5 KiB: 233,000 bits), where
 * the IEEE 802.3 polynomial's distance falls to 3 past 91,607 bits; and unlike a sum it
 * sees two flips in the same bit column, which is the damage the check bytes miss. A
 * receiver that knows no seal writes the seal as data after the program. */
#define SEAL_SIZE 8u
#define SEAL_MARKER_SIZE 4u
#define SEAL_OFFSET (PAGE_SIZE - SEAL_SIZE) /* in the last page */
#define SEAL_MARKER_0 ((uint8_t)0x53)
#define SEAL_MARKER_1 ((uint8_t)0xEA)
#define SEAL_MARKER_2 ((uint8_t)0x1E)
#define SEAL_MARKER_3 ((uint8_t)0xD5)
#define SEAL_CRC_INIT UINT32_C(0xFFFFFFFF)
#define SEAL_CRC_POLYNOMIAL UINT32_C(0x82F63B78)

/* One byte into the seal's CRC (bitwise: no table, for the bootloader's sake). Start at
 * SEAL_CRC_INIT; the CRC is the result's complement (~crc) after the last byte. */
static inline uint32_t seal_crc_byte(uint32_t crc, uint8_t byte) {
    uint8_t k;
    crc ^= byte;
    for (k = 0; k < 8; ++k) {
        crc = (crc >> 1) ^ (SEAL_CRC_POLYNOMIAL & (UINT32_C(0) - (crc & UINT32_C(1))));
    }
    return crc;
}

/* Whether the SEAL_SIZE bytes at `seal` begin with the marker. */
static inline int seal_marked(const uint8_t* seal) {
    return seal[0] == SEAL_MARKER_0 && seal[1] == SEAL_MARKER_1 && seal[2] == SEAL_MARKER_2 &&
           seal[3] == SEAL_MARKER_3;
}

/* The CRC that the seal at `seal` carries. */
static inline uint32_t seal_crc_carried(const uint8_t* seal) {
    return (uint32_t)seal[4] | (uint32_t)seal[5] << 8 | (uint32_t)seal[6] << 16 | (uint32_t)seal[7] << 24;
}

/* What the bootloader reports as it goes (see device/avr/status_port.h for where). The
 * receiver core's frame events and failures have the same values, so that the
 * bootloader passes them on unchanged; devicesim names them. */
enum status_code {
    STATUS_LISTENING = 0x01,      /* waiting for a signal */
    STATUS_FRAME_START = 0x02,    /* header accepted; GPIOR1: page count (low byte) */
    STATUS_PAGE_WRITTEN = 0x03,   /* a page written and read back; GPIOR1: its index in the frame */
    STATUS_FRAME_DONE = 0x04,     /* every page written and checked; the application verified and marked whole */
    STATUS_APP_START = 0x05,      /* about to jump to the application at 0x0000 */
    STATUS_FAIL_CHECK = 0x11,     /* a page's check byte was wrong; GPIOR1: its index */
    STATUS_FAIL_NOT_A_BIT = 0x12, /* a run that is no bit; GPIOR1: index of the page it fell in */
    STATUS_FAIL_LOST = 0x13,      /* the signal stopped before the frame's end; GPIOR1: page */
    STATUS_FAIL_NOT_FRAME = 0x14, /* the payload does not start with a frame header */
    STATUS_FAIL_RANGE = 0x15,     /* the frame reaches outside the application area */
    STATUS_FAIL_WRITE = 0x16,     /* a page read back differs from what was sent; GPIOR1: its index */
    STATUS_FAIL_SEAL = 0x17,      /* a sealed frame whose CRC is wrong: nothing starts */
    STATUS_PLAY_AGAIN = 0x18      /* an unsealed frame written: the same sound again confirms it */
};

/* The frame header's reader, the one place that takes a header apart. Byte `at` (0 to
 * FRAME_HEADER_SIZE - 1) of a header as it arrives: bytes 1 and 2 are shifted into
 * `start` (the first page's address), bytes 3 and 4 into `page_count`, both big-endian,
 * so both are whole after the last byte (`page_count` must be 0 before byte 3). Returns
 * 0 for a byte 0 that is no FRAME_MARK, 1 otherwise. It judges nothing else: whether the
 * pages are whole and where they may go is each reader's own question. */
static inline int frame_header_byte(uint8_t at, uint8_t byte, uint16_t* start, uint16_t* page_count) {
    if (at == 0) {
        return byte == FRAME_MARK;
    }
    if (at <= 2) {
        *start = (uint16_t)((unsigned)*start << 8 | byte);
    } else {
        *page_count = (uint16_t)((unsigned)*page_count << 8 | byte);
    }
    return 1;
}

/* A whole header (FRAME_HEADER_SIZE bytes at `header`) through frame_header_byte:
 * returns whether it begins with FRAME_MARK. */
static inline int frame_header_read(const uint8_t* header, uint16_t* start, uint16_t* page_count) {
    uint8_t at;
    int marked = 1;
    *start = 0;
    *page_count = 0;
    for (at = 0; at < FRAME_HEADER_SIZE; ++at) {
        marked &= frame_header_byte(at, header[at], start, page_count);
    }
    return marked;
}

#endif
