/* The verified start: what a board decides at the end of a whole frame, and the record
 * it keeps of what its flash holds. The bootloader runs it on the chip; unwarble's board
 * model and the receiver's benchmark run the same code on the host.
 *
 * The rule: an application is marked whole, and started, only once it is verified.
 * - A sealed frame (protocol.h: a marker and a CRC-32C in the last bytes of its last
 *   page) is verified by its CRC, computed over the header's fields as received and over
 *   every page as flash holds it after writing. Right: start, in one play. Wrong:
 *   nothing starts.
 * - An unsealed frame is verified by a second play of the same sound. Each page is
 *   compared with flash before it is written, and only pages that differ are written. A
 *   frame that wrote nothing confirms what flash holds, when the record says that flash
 *   holds a verified application, or this very frame (same start and page count) written
 *   once before. Otherwise the board records the frame as written once and asks for the
 *   same sound again. A wrong start then needs the same undetected damage in two plays.
 *
 * The record is kept in flash, in the page at BOOT_STATE_ADDRESS, which only the
 * bootloader writes. It is erased before the first page that differs from flash is
 * written, so a transfer cut short anywhere (power lost, signal lost) leaves no record
 * and nothing starts; it says "whole" only after a verification.
 *
 * Plain C99, header only: no division, no heap; builds with avr-gcc and on the host.
 */
#ifndef VERIFIED_START_H
#define VERIFIED_START_H

#include <stdint.h>

#include "protocol.h"

/* What a board does at the end of a whole frame. */
enum start_verdict {
    START_VERIFIED = 0,   /* the seal is right, or the same frame was heard twice: mark whole, start */
    START_SEAL_WRONG = 1, /* a sealed frame whose CRC differs: nothing starts */
    START_PLAY_AGAIN = 2  /* an unsealed frame written (or not yet confirmed): the same sound again */
};

/* One frame's check, fed as its pages are written. */
struct verify_state {
    uint32_t crc;        /* the seal's CRC so far (before its final complement) */
    uint16_t start;      /* the header's first page address and page count */
    uint16_t page_count; /* as received */
    uint8_t differs;     /* a page differed from flash before it was written */
};

/* A frame's header was accepted. */
static inline void verify_begin(struct verify_state* c, uint16_t start, uint16_t page_count) {
    c->crc = SEAL_CRC_INIT;
    c->crc = seal_crc_byte(c->crc, (uint8_t)(start >> 8));
    c->crc = seal_crc_byte(c->crc, (uint8_t)start);
    c->crc = seal_crc_byte(c->crc, (uint8_t)(page_count >> 8));
    c->crc = seal_crc_byte(c->crc, (uint8_t)page_count);
    c->start = start;
    c->page_count = page_count;
    c->differs = 0;
}

/* How many bytes of page `index` of the frame the CRC covers: all but the CRC's own four
 * at the end of the last page. */
static inline uint8_t verify_covered(const struct verify_state* c, uint16_t index) {
    return (uint8_t)(index + 1u == c->page_count ? PAGE_SIZE - (SEAL_SIZE - SEAL_MARKER_SIZE) : PAGE_SIZE);
}

/* The record's kind: BOOT_STATE_WHOLE, BOOT_STATE_PENDING, or 0 for none (erased flash, a
 * half-written record, anything whose complement does not match). */
static inline uint8_t boot_record_kind(const uint8_t* record) {
    return (uint8_t)(record[0] ^ record[1]) == 0xFFu ? record[0] : 0;
}

/* Fills the BOOT_STATE_SIZE bytes of a record of `kind` for the frame `c`. */
static inline void boot_record_make(uint8_t* record, uint8_t kind, const struct verify_state* c) {
    record[0] = kind;
    record[1] = (uint8_t)~kind;
    record[2] = (uint8_t)(c->start >> 8);
    record[3] = (uint8_t)c->start;
    record[4] = (uint8_t)(c->page_count >> 8);
    record[5] = (uint8_t)c->page_count;
}

/* The decision at the frame's end: `seal` is the last SEAL_SIZE bytes of the frame's last
 * page as flash holds them, `record` the BOOT_STATE_SIZE bytes of the record as it is
 * now (erased if a page of this frame was written). */
static inline uint8_t verify_verdict(const struct verify_state* c, const uint8_t* seal, const uint8_t* record) {
    const uint8_t kind = boot_record_kind(record);
    if (seal_marked(seal)) {
        return seal_crc_carried(seal) == ~c->crc ? START_VERIFIED : START_SEAL_WRONG;
    }
    if (c->differs) {
        return START_PLAY_AGAIN;
    }
    if (kind == BOOT_STATE_WHOLE) {
        return START_VERIFIED; /* nothing written: flash still holds the verified application */
    }
    if (kind == BOOT_STATE_PENDING && record[2] == (uint8_t)(c->start >> 8) && record[3] == (uint8_t)c->start &&
        record[4] == (uint8_t)(c->page_count >> 8) && record[5] == (uint8_t)c->page_count) {
        return START_VERIFIED; /* the frame written once before, heard the same again */
    }
    return START_PLAY_AGAIN;
}

#endif
