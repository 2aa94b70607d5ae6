#include "receiver.h"

enum {
    SEARCHING, /* looking for eight similar short runs, then the sync mark */
    SYNCING,   /* the sync mark's first run seen; its second one must match it */
    BITS,      /* payload runs after the frame header */
    HEADER,    /* payload runs of the frame header (or of a payload that is no frame) */
    MARK       /* an end mark run at a byte boundary; the second one ends the signal */
};

/* The per-edge path of payload runs stays small when the rarer steps (a byte, the
 * lead-in search, the sync mark) are calls of their own instead of inlined into it. */
#if defined(__GNUC__)
#define RARELY __attribute__((noinline))
#define INLINE __inline__ __attribute__((always_inline))
#else
#define RARELY
#define INLINE
#endif

/* The longest lead-in run taken: 2 T at 8000 Hz with a 20 MHz timer and a sender 3 %
 * slow is 5155 ticks. Two of them times three then fit 16 bits. */
#define LEAD_RUN_MAX 8191U
#define LEAD_RUN_MIN 4U

/* Fractions of the sync mark's two runs (2 SYNC_RUN, 18 T) in units of 1/65536, rounded
 * down: a quarter T (910) and the middle between a 0 run and a 1 run, 2.5 T (9102). The
 * middle between a 1 run and an end mark run, 4.5 T, is a quarter of the two: a shift. */
#define SYNC_MARK_T (2 * SYNC_RUN)
#define PER_QUARTER ((uint16_t)(65536UL / (4 * SYNC_MARK_T)))
#define PER_TWO_AND_HALF ((uint16_t)(65536UL * (ZERO_BIT_RUN + ONE_BIT_RUN) / (2 * SYNC_MARK_T)))
typedef char end_mark_decision_is_a_quarter_of_the_sync_mark[(ONE_BIT_RUN + END_RUN) * 2 == SYNC_MARK_T ? 1 : -1];

/* How near 2.5 T a run judged against the grid may come and still be decided: T / 2^n
 * on either side (n from 2; 0: no such band, every run is decided). A sealed frame is
 * verified by its CRC whatever the receiver guessed, but an unsealed one starts when a
 * later play reads back equal to what an earlier one wrote: the same wrong guess twice
 * starts wrong flash. Without the band, bench/receiver_monte_carlo --rule unsealed
 * started 2 frames with wrong flash in ten million pages near the threshold (4.3 million
 * starts): a run that comes near 2.5 T comes there in play after play, whatever the
 * noise. The band of T/16 costs about 0.8 dB of sensitivity. */
#ifndef RECEIVER_GUARD_SHIFT
#define RECEIVER_GUARD_SHIFT 4
#endif

/* How much of an edge's distance from the grid is carried to the next run: 1 / 2^n
 * (n is 1 or 2). The benchmark builds the core with RECEIVER_GRID 0 for the comparison
 * with deciding every run alone. Half carried gains more sensitivity, but doubles the
 * drift that an error in T from the sync mark makes, beyond what edges that wander by
 * 0.2 T leave room for. */
#ifndef RECEIVER_CARRY_SHIFT
#define RECEIVER_CARRY_SHIFT 2
#endif

/* Whether a 0 run must lie nearer 2 T than 1.5 T and a 1 run nearer 3 T than 3.5 T (by
 * T/16, 1), or runs from 1 T to 4.5 T are taken (0). A steep resampler brings 0 runs
 * between two 1 runs down to 1.45 T, and an edge moved by a whole T next to a 2 T or
 * 3 T run is read as sent (judged from the moved edge's grid point) or flips a bit the
 * check byte sees: the windows cost 0.7 to 0.8 dB of sensitivity for damage that the
 * verified start keeps from starting anyway. Runs shorter than 1 T (a glitch) and longer
 * than 4.5 T inside a byte fail either way. */
#ifndef RECEIVER_WINDOWS
#define RECEIVER_WINDOWS 0
#endif

/* Whether a run is judged against the grid (1) or alone (0). */
#ifndef RECEIVER_GRID
#define RECEIVER_GRID 1
#endif

/* Whether each payload run is corrected by its polarity (1): a comparator's offset, or
 * an input stage that is not symmetric, moves every rising edge one way and every
 * falling edge the other, so that high runs come longer than low ones (or shorter) by
 * the same amount throughout; a quiet line makes that a good part of T. The lead-in's
 * alternating runs, high and low runs of one length, measure it for free; half of the
 * difference is taken from every high run and given to every low one, and the payload's
 * own runs keep the correction up to date (RECEIVER_TRACK_SHIFT). On white noise alone
 * it costs no sensitivity. */
#ifndef RECEIVER_POLARITY
#define RECEIVER_POLARITY RECEIVER_GRID
#endif

/* Whether the frame header's runs are judged by the narrow rules (1): within T/16 of
 * 2.5 T, nearer 1.5 T than 2 T or nearer 3.5 T than 3 T, a header's run fails. The
 * header has no check byte, and a single flipped bit in its address bits 7 to 14 moves
 * the frame to other pages that still fit: an unsealed frame heard twice with the same
 * such flip would start from the wrong pages. A page's damage must pass its check byte
 * and be the same in both plays; a header's, only the same. Its 40 runs cost next to no
 * sensitivity. (With a band or windows for every run, the header needs none of its own.) */
#ifndef RECEIVER_STRICT_HEADER
#define RECEIVER_STRICT_HEADER (RECEIVER_GRID && RECEIVER_GUARD_SHIFT == 0 && !RECEIVER_WINDOWS)
#endif
#if RECEIVER_STRICT_HEADER && (RECEIVER_GUARD_SHIFT != 0 || RECEIVER_WINDOWS)
#error "with a band or windows for every run, the header needs no narrow rules of its own"
#endif

/* How fast the payload's runs move the polarity correction: by 1 / 2^n of what each run
 * carries to the next (itself a quarter of how late the run's end came), so by a
 * sixteenth of each run's own error, which averages the noise of some 16 runs. */
#ifndef RECEIVER_TRACK_SHIFT
#define RECEIVER_TRACK_SHIFT 2
#endif

/* A build with a single receiver may name its callback at compile time
 * (-DRECEIVER_CALLBACK=function): a direct call is smaller and faster than one through
 * the pointer, which is then left unused. */
#ifdef RECEIVER_CALLBACK
receiver_callback RECEIVER_CALLBACK;
#define notify(rx, event) RECEIVER_CALLBACK(rx, event)
#else
#define notify(rx, event) (rx)->callback(rx, event)
#endif

static uint16_t fraction(uint16_t u, uint16_t per) {
    return (uint16_t)(((uint32_t)u * per) >> 16);
}

/* Whether `value` lies within `reach` of `centre`: one unsigned comparison, as the
 * difference wraps around below the range. */
static int near(uint16_t value, uint16_t centre, uint16_t reach) {
    return (uint16_t)(value - centre + reach) <= (uint16_t)(2 * reach);
}

static void look_for_lead_in(struct receiver* rx) {
    rx->state = SEARCHING;
    rx->lead_count = 0;
    rx->alternate = 0;
    rx->previous = 0;
    rx->before_previous = 0;
}

void receiver_restart(struct receiver* rx) {
    look_for_lead_in(rx);
}

void receiver_init(struct receiver* rx, receiver_callback* callback, uint16_t allowed_start, uint16_t allowed_end) {
    rx->callback = callback;
    rx->allowed_start = allowed_start;
    rx->allowed_end = allowed_end;
    look_for_lead_in(rx);
}

RARELY static void fail(struct receiver* rx, uint8_t event) {
    look_for_lead_in(rx);
    notify(rx, event);
}

/* The header is complete: a frame of whole pages, all inside the allowed range. */
static void check_header(struct receiver* rx) {
    const uint16_t start = rx->address;
    const uint16_t count = rx->page_count;
    if ((start & (PAGE_SIZE - 1)) != 0 || count == 0) {
        fail(rx, RECEIVER_FAIL_NOT_FRAME);
    } else if (start < rx->allowed_start || start >= rx->allowed_end ||
               count > (uint16_t)(rx->allowed_end - start) / PAGE_SIZE) {
        fail(rx, RECEIVER_FAIL_RANGE);
    } else {
        rx->state = BITS;
        notify(rx, RECEIVER_FRAME_START);
    }
}

/* The frame layer: one payload byte. Header bytes go to the frame header's reader as they
 * come; a first byte that is no FRAME_MARK fails at once. */
RARELY static void frame_byte(struct receiver* rx, uint8_t byte) {
    const uint8_t at = rx->header_at;
    if (at < FRAME_HEADER_SIZE) {
        rx->header_at = (uint8_t)(at + 1);
        if (!frame_header_byte(at, byte, &rx->address, &rx->page_count)) {
            fail(rx, RECEIVER_FAIL_NOT_FRAME);
        } else if (at == FRAME_HEADER_SIZE - 1) {
            check_header(rx);
        }
        return;
    }
    if (rx->page == rx->page_count) {
        /* A byte after the last page: this is no frame of ours. */
        fail(rx, RECEIVER_FAIL_NOT_FRAME);
        return;
    }
    if (rx->page_at < PAGE_SIZE) {
        rx->buffer[rx->filling][rx->page_at++] = byte;
        rx->check ^= byte;
        return;
    }
    if (byte != rx->check) {
        fail(rx, RECEIVER_FAIL_CHECK);
        return;
    }
    notify(rx, RECEIVER_PAGE);
    rx->filling ^= 1;
    rx->page_at = 0;
    rx->check = 0;
    ++rx->page;
    rx->address = (uint16_t)(rx->address + PAGE_SIZE);
}

/* Both end mark runs have come, or the signal stopped after the first one. */
RARELY static void signal_end(struct receiver* rx) {
    if (rx->header_at < FRAME_HEADER_SIZE) {
        fail(rx, RECEIVER_FAIL_NOT_FRAME);
    } else if (rx->page < rx->page_count) {
        fail(rx, RECEIVER_FAIL_LOST);
    } else {
        look_for_lead_in(rx);
        notify(rx, RECEIVER_DONE);
    }
}

#if RECEIVER_POLARITY && !RECEIVER_GRID
#error "the polarity correction rides on the grid's carry (RECEIVER_GRID 1)"
#endif

/* The decision points from the sync mark's two runs (`u`, 18 T), and the polarity
 * correction `half`: half of how much longer high runs come than low ones. Two products,
 * the rest by shifts and sums: this is the longest of the edge interrupts. Points for
 * payload runs lie `late` above the run lengths they stand for (see `late`); the sync
 * mark's last edge is taken as on the grid. */
static INLINE void set_points(struct receiver* rx, uint16_t u, int16_t half) {
    const uint16_t quarter = fraction(u, PER_QUARTER);
    const uint16_t two_and_half = fraction(u, PER_TWO_AND_HALF);
    const uint16_t two = (uint16_t)(two_and_half - (quarter << 1));
    const uint16_t base = (uint16_t)(quarter << (2 - RECEIVER_CARRY_SHIFT)); /* see `late` */
#if RECEIVER_POLARITY
    /* The correction is at most 3T/4 either way; `reach` keeps every `late` above 0. */
    const uint16_t reach = (uint16_t)((quarter << 1) + quarter);
    if (half > (int16_t)reach) {
        half = (int16_t)reach;
    } else if (half < -(int16_t)reach) {
        half = (int16_t) - (int16_t)reach;
    }
#else
    const uint16_t reach = 0;
    half = 0;
#endif
    const uint16_t zero = (uint16_t)(base + reach); /* `late` of a run on the grid */
#if RECEIVER_GUARD_SHIFT >= 2
    const uint16_t guard = (uint16_t)(quarter >> (RECEIVER_GUARD_SHIFT - 2));
#else
    const uint16_t guard = 0;
#endif
    rx->at_two_and_half = two_and_half;
    rx->at_four_and_half = (uint16_t)(u / 4);
    rx->guard = (uint16_t)(quarter >> 2);
    /* The first payload run is high: its correction is -half. */
    rx->late = (uint16_t)(zero - (uint16_t)half);
    rx->skew = (uint16_t)-half;
    rx->zero_low = (uint16_t)(zero - 0x8000u);
    /* A 0 run on the grid (x = 2 T + zero) carries `zero`: (x - zero_grid) >> shift. */
    rx->zero_grid = (uint16_t)((two >> 1) + zero - (uint16_t)(reach << RECEIVER_CARRY_SHIFT));
    rx->one_grid = (uint16_t)(rx->zero_grid + (two >> 1));
#if RECEIVER_WINDOWS
    rx->zero_from = (uint16_t)((two >> 1) + (two >> 2) + zero + (quarter >> 2));
#else
    rx->zero_from = (uint16_t)((two >> 1) + zero);
#endif
    rx->zero_below = (uint16_t)(two_and_half + zero - guard);
    rx->one_from = (uint16_t)(two_and_half + zero + guard);
    rx->long_from = (uint16_t)(rx->at_four_and_half + zero);
#if RECEIVER_WINDOWS
    rx->one_below = (uint16_t)(two_and_half + (two >> 1) + zero - (quarter >> 2));
#else
    rx->one_below = rx->long_from;
#endif
}

/* Lead-in search: a run within half of the mean of the two before it continues a lead-in
 * candidate. After eight such runs, a run of 1.75 to 3 times the last two (7 to 12 T,
 * where they are 2 T each) is the sync mark's first run; its second must be within a
 * quarter of it. The two together are 18 T, from which the decision points follow.
 * Comparing with a high and a low run together, and measuring over the two sync runs,
 * cancels any difference between high and low runs that the input stage adds. */
RARELY static void search(struct receiver* rx, uint16_t ticks) {
    const uint16_t previous = rx->previous;
    const uint16_t pair = (uint16_t)(previous + rx->before_previous);
    if (rx->state == SYNCING) {
        const uint16_t first = rx->sync_first;
        const uint32_t u = (uint32_t)first + ticks;
        if (near(ticks, first, first / 4) && u <= 0xFFFF) {
            /* The lead-in's last run was low: `alternate` is near minus the difference.
             * The sync mark's two runs are not taken: a line that loses its low
             * frequencies (a high-pass near the signal, clipped) shortens them unequally,
             * which bench/receiver_monte_carlo measured as a tenth of the frames taken
             * there. */
            const int16_t half = (int16_t)(-(int16_t)rx->alternate / 2);
            set_points(rx, (uint16_t)u, half);
            rx->shift = 1;
            rx->header_at = 0;
            rx->page_at = 0;
            rx->check = 0;
            rx->page = 0;
            rx->page_count = 0;
            rx->state = HEADER;
            notify(rx, RECEIVER_SYNC);
            return;
        }
        look_for_lead_in(rx);
    } else if (rx->lead_count >= 8) {
        if (ticks > pair + pair / 2 + pair / 4 && ticks < pair * 3U) {
            rx->sync_first = ticks;
            rx->state = SYNCING;
            return;
        }
    }
    if (ticks < LEAD_RUN_MIN || ticks > LEAD_RUN_MAX) {
        rx->lead_count = 0;
    } else if (!near((uint16_t)(ticks * 2), pair, pair / 2)) {
        rx->lead_count = 1;
        rx->alternate = 0;
    } else {
        /* How much longer this run came than the one before, averaged over the lead-in
         * with the sign of each run's polarity: a quarter of the new difference, three
         * quarters of the old estimate with its sign turned. */
        const int16_t alternate = (int16_t)rx->alternate;
        rx->alternate = (uint16_t)(int16_t)(((int16_t)(ticks - previous) - 3 * alternate) / 4);
        if (rx->lead_count < 8) {
            ++rx->lead_count;
        }
    }
    rx->before_previous = previous;
    rx->previous = ticks;
}

/* One payload run: decided as a 0 or 1 bit, an end mark's first run, or a failure.
 * `strict`: by the narrow rules of the frame header (RECEIVER_STRICT_HEADER), whose
 * points follow from the ones set for the pages. */
static INLINE void decide(struct receiver* rx, uint16_t ticks, int strict) {
    uint16_t shift;
    uint16_t x;
    uint16_t grid;
    uint16_t zero_from = rx->zero_from;
    uint16_t zero_below = rx->zero_below;
    uint16_t one_from = rx->one_from;
    uint16_t one_below = rx->one_below;
    if (strict) {
        zero_below = (uint16_t)(zero_below - rx->guard);
        one_from = (uint16_t)(one_from + rx->guard);
    }
    /* The run from its first edge's grid point, corrected by its polarity (see `late`).
     * A 0 run's grid point is at 2 T, a 1 run's at 3 T; part of how far its end lies
     * from that is carried to the next run. */
    x = (uint16_t)(ticks + rx->late);
    if (x < ticks) {
        x = 0xFFFF; /* beyond the counter's range: a long run */
    }
    if (x < zero_below) {
        if (x < zero_from) {
            /* Shorter than 1 T (or, by the narrow rules, nearer 1.5 T than 2 T): a glitch. */
            fail(rx, RECEIVER_FAIL_NOT_A_BIT);
            return;
        }
        grid = rx->zero_grid;
        shift = (uint16_t)(rx->shift << 1);
    } else if (x < one_from) {
        /* Too near the decision to tell a 0 from a 1 (with a band at 2.5 T). */
        fail(rx, RECEIVER_FAIL_NOT_A_BIT);
        return;
    } else if (x < one_below) {
        grid = rx->one_grid;
        shift = (uint16_t)(rx->shift << 1 | 1);
    } else if (x < rx->long_from || rx->shift != 1) {
        /* A long run inside a byte (or, by the narrow rules, nearer 4 T than 3 T). */
        fail(rx, RECEIVER_FAIL_NOT_A_BIT);
        return;
    } else {
        /* An end mark's first run, or a gap in the signal: the next run tells. */
        rx->state = MARK;
        return;
    }
#if RECEIVER_GRID
    {
        uint16_t late = (uint16_t)((uint16_t)(x - grid) >> RECEIVER_CARRY_SHIFT);
#if RECEIVER_POLARITY
        /* The next run has the other polarity: its correction is this one's with the
         * sign turned, after this one moved against a part of what this run carries
         * beyond a run on the grid (late - zero; `zero_low` is zero - 0x8000, which keeps
         * the shift unsigned). */
        const uint16_t skew = (uint16_t)(((uint16_t)(late - rx->zero_low) >> RECEIVER_TRACK_SHIFT) -
                                         (0x8000u >> RECEIVER_TRACK_SHIFT) - rx->skew);
        rx->skew = skew;
        late = (uint16_t)(late + skew);
#endif
        rx->late = late;
    }
#else
    (void)grid;
#endif
    if (shift >= 0x100) {
        rx->shift = 1;
        frame_byte(rx, (uint8_t)shift);
    } else {
        rx->shift = shift;
    }
}

/* Every run but a page's: the lead-in search and the sync mark, the frame header's runs
 * and the end mark's second run. */
RARELY static void other_run(struct receiver* rx, uint16_t ticks) {
    if (rx->state < BITS) {
        search(rx, ticks);
    } else if (rx->state == HEADER) {
        decide(rx, ticks, RECEIVER_STRICT_HEADER);
    } else if (ticks >= rx->at_four_and_half) {
        signal_end(rx);
    } else {
        fail(rx, RECEIVER_FAIL_NOT_A_BIT);
    }
}

void receiver_run(struct receiver* rx, uint16_t ticks) {
    if (rx->state != BITS) {
        other_run(rx, ticks);
        return;
    }
    decide(rx, ticks, 0);
}

void receiver_idle(struct receiver* rx, uint16_t ticks) {
    if (rx->state < BITS) {
        look_for_lead_in(rx);
    } else if (ticks >= rx->at_four_and_half) {
        /* As long as an end mark run: after the first one the signal has ended, anywhere
         * else it is lost. */
        if (rx->state == MARK) {
            signal_end(rx);
        } else {
            fail(rx, RECEIVER_FAIL_LOST);
        }
    }
}
