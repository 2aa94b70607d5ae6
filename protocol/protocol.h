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
#define PAGE_SIZE 128u
#define CHECK_BYTE_OFFSET PAGE_SIZE
#define PAGE_RECORD_SIZE (PAGE_SIZE + 1u)
#define IMAGE_SIZE UINT32_C(0x10000)

/* The board's application area ends here: our ATmega328P bootloader takes pages below
 * this address only (its own 4 KiB section follows) and refuses a frame reaching beyond. */
#define APPLICATION_END 0x7000u

/* What the bootloader reports as it goes (see device/avr/status_port.h for where). The
 * receiver core's frame events and failures have the same values, so that the
 * bootloader passes them on unchanged; devicesim names them. */
enum status_code {
    STATUS_LISTENING = 0x01,      /* waiting for a signal */
    STATUS_FRAME_START = 0x02,    /* header accepted; GPIOR1: page count (low byte) */
    STATUS_PAGE_WRITTEN = 0x03,   /* a page written and read back; GPIOR1: its index in the frame */
    STATUS_FRAME_DONE = 0x04,     /* every page written and checked, application marked whole */
    STATUS_APP_START = 0x05,      /* about to jump to the application at 0x0000 */
    STATUS_FAIL_CHECK = 0x11,     /* a page's check byte was wrong; GPIOR1: its index */
    STATUS_FAIL_NOT_A_BIT = 0x12, /* a run that is no bit; GPIOR1: index of the page it fell in */
    STATUS_FAIL_LOST = 0x13,      /* the signal stopped before the frame's end; GPIOR1: page */
    STATUS_FAIL_NOT_FRAME = 0x14, /* the payload does not start with a frame header */
    STATUS_FAIL_RANGE = 0x15,     /* the frame reaches outside the application area */
    STATUS_FAIL_WRITE = 0x16      /* a page read back differs from what was sent; GPIOR1: its index */
};

/* Reads a frame header, the first FRAME_HEADER_SIZE bytes of a frame: stores the first
 * page's address at `start` and the page count at `page_count`, and returns whether the
 * header begins with FRAME_MARK. It judges nothing else; whether the pages are whole and
 * where they may go is each reader's own question. Every part of the system that takes
 * a received or built header apart does it here. */
static inline int frame_header_read(const uint8_t* header, uint16_t* start, uint16_t* page_count) {
    *start = (uint16_t)((unsigned)header[1] << 8 | header[2]);
    *page_count = (uint16_t)((unsigned)header[3] << 8 | header[4]);
    return header[0] == FRAME_MARK;
}

#endif
