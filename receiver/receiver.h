/* The receiving end of the line code, for a microcontroller that times the edges of the
 * signal with a counter.
 *
 * It is fed the length of each run (the time between two edges) in timer ticks, one at a
 * time, typically from the input-capture interrupt. It finds the lead-in and the sync
 * mark, measures the sender's sample period T from them (so neither the sender's rate nor
 * the timer's clock has to be known), tells 0 runs (2 T) from 1 runs (3 T), recognises
 * the end mark and assembles the payload bytes.
 *
 * A run is judged against the sender's sample grid rather than alone: the sender's edges
 * lie at whole multiples of T, so how late the last edge came (by how much the run before
 * it exceeded 2 T or 3 T) is mostly that edge's noise, and a quarter of it is added to
 * the next run before it is judged. That takes out part of the noise the two edges of a
 * run share. Each run is also corrected by its polarity: a comparator's offset makes
 * every high run longer than every low one (or shorter) by the same amount, which the
 * lead-in measures and the payload's runs keep track of.
 *
 * Every run from 1 T to 4.5 T is decided, at 2.5 T: the board starts only what it has
 * verified (verified_start.h: a sealed frame's CRC, or an unsealed frame heard the same
 * twice), so a run guessed wrong costs no more than a run refused, and a run guessed
 * right saves a play. A run shorter than 1 T (a glitch), longer than 4.5 T inside a
 * byte, or an end mark that is not one fails the page (or the header) as a run that is
 * no bit. Builds may narrow that (RECEIVER_GUARD_SHIFT, RECEIVER_WINDOWS in receiver.c),
 * as bench/receiver_monte_carlo does to measure what each rule costs.
 *
 * The frame layer on top parses
 * the flash frame (`$`, first page's address and page count, both big-endian, then each
 * 128-byte page followed by the exclusive or of its bytes) and reports every good page
 * and every failure through one callback.
 *
 * Plain C99: no floating point, no heap, no division. After the sync mark the decision
 * points are computed once with multiplications and shifts, so each edge costs a few
 * comparisons. Builds with avr-gcc and with the host's compilers.
 */
#ifndef RECEIVER_H
#define RECEIVER_H

#include <stdint.h>

#include "protocol.h"

#ifdef __cplusplus
extern "C" {
#endif

/* What the callback is told. The frame events and failures are the bootloader's status
 * codes (protocol.h), so that it can pass them on unchanged. */
enum receiver_event {
    RECEIVER_SYNC = 0x01,                      /* a lead-in and sync mark: a signal starts */
    RECEIVER_FRAME_START = STATUS_FRAME_START, /* header accepted: page_count, address (of the first page) */
    RECEIVER_PAGE = STATUS_PAGE_WRITTEN,       /* a page whose check byte is right: page, address, receiver_data */
    RECEIVER_DONE = STATUS_FRAME_DONE,         /* the end mark after the last page: the frame is whole */
    RECEIVER_FAIL_CHECK = STATUS_FAIL_CHECK,   /* a page's check byte is wrong: page */
    RECEIVER_FAIL_NOT_A_BIT = STATUS_FAIL_NOT_A_BIT, /* a run that is no bit, or too near 2.5 T to tell: page */
    RECEIVER_FAIL_LOST = STATUS_FAIL_LOST,           /* the signal stopped before the frame's end: page */
    RECEIVER_FAIL_NOT_FRAME =
        STATUS_FAIL_NOT_FRAME, /* the payload is not a flash frame (or its header not one a HEX file makes) */
    RECEIVER_FAIL_RANGE = STATUS_FAIL_RANGE /* the frame reaches outside the allowed range: page_count, address */
};

struct receiver;

/* Called from receiver_run or receiver_idle (so in the interrupt, on a device), with the
 * fields named above describing the event. For RECEIVER_PAGE, receiver_data(rx) holds the
 * page's PAGE_SIZE bytes and stays unchanged until the next page has arrived whole (a page
 * later), which leaves a page's time to write it. After a failure or RECEIVER_DONE the
 * receiver looks for the next signal's lead-in. */
typedef void receiver_callback(struct receiver* rx, uint8_t event);

struct receiver {
    /* Set by receiver_init. */
    receiver_callback* callback;
    uint16_t allowed_start; /* pages must lie in [allowed_start, allowed_end) */
    uint16_t allowed_end;

    /* Line code state. */
    uint8_t state;
    uint8_t lead_count; /* similar short runs in a row, up to 8 */
    uint16_t previous;  /* the last two runs (lead-in search) */
    uint16_t before_previous;
    uint16_t alternate;        /* a lead-in run's length less the one before, averaged (two's complement) */
    uint16_t sync_first;       /* first run of the sync mark */
    uint16_t at_two_and_half;  /* 2.5 T, the middle between a 0 run and a 1 run */
    uint16_t at_four_and_half; /* 4.5 T: longer runs are end mark runs (or gaps) */
    /* A payload run is judged as x = ticks + late, where `late` is a quarter of how late
     * the run's first edge came against the grid, plus the run's polarity correction
     * (`skew`, whose sign turns from run to run), plus a constant (T/2 with the
     * correction, which keeps `late` above 0). The points below are on that scale:
     * above the run lengths they stand for by what `late` is for a run on the grid. */
    uint16_t late;
    uint16_t skew;       /* the last run's polarity correction, two's complement */
    uint16_t zero_low;   /* `late` after a run on the grid, less 0x8000 */
    uint16_t zero_grid;  /* late = (x - zero_grid) >> 2 after a 0 run */
    uint16_t one_grid;   /* late = (x - one_grid) >> 2 after a 1 run */
    uint16_t zero_from;  /* 1 T: shorter runs are no bit */
    uint16_t zero_below; /* 2.5 T: shorter runs are 0 bits */
    uint16_t one_from;   /* 2.5 T: longer runs are 1 bits (a band between the two: unsure) */
    uint16_t one_below;  /* 4.5 T: longer runs are end mark runs (or gaps), or fail inside a byte */
    uint16_t long_from;  /* 4.5 T */
    uint16_t guard;      /* T/16: the frame header's runs fail within it of 2.5 T */
    uint16_t shift;      /* the byte being assembled, above a marker bit */

    /* Frame state. */
    uint8_t header_at; /* header bytes received, 0..FRAME_HEADER_SIZE */
    uint8_t page_at;   /* bytes of the current page received, 0..PAGE_SIZE */
    uint8_t check;     /* exclusive or of the current page's bytes */
    uint8_t filling;   /* which buffer the current page goes into */
    uint16_t page;     /* index of the current page */
    uint16_t page_count;
    uint16_t address; /* flash address of the current page */
    uint8_t buffer[2][PAGE_SIZE];
};

/* The page just received, for RECEIVER_PAGE. */
#define receiver_data(rx) ((const uint8_t*)(rx)->buffer[(rx)->filling])

/* Prepares `rx` to look for a signal; pages are allowed in [allowed_start, allowed_end). */
void receiver_init(struct receiver* rx, receiver_callback* callback, uint16_t allowed_start, uint16_t allowed_end);

/* One run: the ticks between the last edge and this one (0xFFFF for that many or more). */
void receiver_run(struct receiver* rx, uint16_t ticks);

/* No edge for `ticks` ticks since the last one (0xFFFF for that many or more): call it
 * when a timer overflows with no edge, since a stopped signal brings no edge at all. It
 * ends the signal there: the end mark's second run is complete, or the signal is lost. */
void receiver_idle(struct receiver* rx, uint16_t ticks);

/* Drops whatever is in progress and looks for the next lead-in. */
void receiver_restart(struct receiver* rx);

#ifdef __cplusplus
}
#endif

#endif
