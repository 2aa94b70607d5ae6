/* Bootloader for the ATtiny85 that takes its application from the audio line.
 *
 * The line reaches the analog comparator (AIN0 on PB0 against a VCC/2 bias on AIN1,
 * PB1). The chip has no input capture: the comparator's interrupt, taken on every
 * toggle of its output, reads Timer0 (free running at an eighth of the CPU clock) and
 * queues the timestamp; the main loop turns timestamps into runs for the receiver core.
 * The interrupt does nothing else, so every edge is timed within the interrupt's entry
 * jitter however long the core takes over one run (the sync mark's decision points, by
 * far the longest, take longer than the shortest run at 44100 Hz and 8 MHz). Timer0 is
 * 8 bits wide; the main loop counts its overflows. (Timer1 could count faster, but
 * simavr 1.6's ATtiny85 does not run it, and the simulated board is what the tests
 * prove.)
 *
 * Writing flash halts the CPU (4.5 ms per page erase or write, no read-while-write on
 * this chip), and every edge in that time is lost. So pages are compared with flash as
 * they arrive and written only when the signal can be let go: a page that differs is
 * held in the receiver's buffer, which keeps it until the page after next begins to
 * arrive; the frame's last two pages can therefore both wait for its end. When a held
 * page would be overwritten before the frame ends, the bootloader writes what it holds
 * and lets the rest of this play go: the LED asks for the sound again, and the next play
 * finds those pages equal and goes further. A frame page of 128 bytes is two of the
 * chip's 64-byte pages.
 *
 * Nothing starts unless it is verified (verified_start.h), as on the ATmega328P: a
 * sealed frame by its CRC over flash as it holds the frame at the end, an unsealed one by
 * the same sound played again. The record (layout.h) is erased before the first page is
 * changed and written after a verification; it lives in a page below the bootloader,
 * which frames cannot reach.
 *
 * The first page: every reset starts at word 0 and every interrupt goes through the
 * vectors there, so word 0 always jumps to the bootloader and word 7 (the comparator's
 * vector) to its interrupt entry, which passes interrupts taken while the application
 * runs on to the application's own vector. The application's two words live in the
 * trampoline page (layout.h). Rewriting the first page leaves it erased for a moment;
 * erased words execute without jumping, so the page after it is first made all jumps to
 * the bootloader, and a power loss at any point still reaches the bootloader; at the
 * next reset, before interrupts are on, the first page's two words are made the
 * bootloader's again.
 *
 * The first thing after a reset: the reset cause is saved (GPIOR2, for the application),
 * MCUSR cleared and the watchdog turned off. Progress goes to GPIOR1 (page) and GPIOR0
 * (event), as on the ATmega328P; the LED on PB4 shows listening, receiving and each
 * failure with the same patterns.
 */
#include <avr/boot.h>
#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/pgmspace.h>
#include <avr/wdt.h>
#include <stdint.h>

#include "layout.h"
#include "led_pattern.h"
#include "receiver.h"
#include "status_port.h" /* the LED's flash counts for each failure, as on the ATmega328P */
#include "verified_start.h"

#if SPM_PAGESIZE != TINY_SPM_PAGE || PAGE_SIZE != 2 * TINY_SPM_PAGE
#error "a frame's page must be two of the chip's flash pages"
#endif

#define SPM_HALF TINY_SPM_PAGE
#define BOOT_WORD (TINY_BOOT_START / 2u)
/* The comparator's interrupt entry: right after the reset code (see vector_table). */
#define COMPARATOR_ENTRY (TINY_BOOT_START + 16u)
#define TRAMPOLINE_WORD (TINY_TRAMPOLINE_ADDRESS / 2u)

/* An RJMP at word `from` to word `to`: the program counter has 12 bits, so the jump's
 * offset wraps and reaches every word of the 8 KiB. */
#define RJMP(from, to) ((uint16_t)(0xC000u | (((uint16_t)(to) - (uint16_t)(from) - 1u) & 0x0FFFu)))

/* Time: a tick is 8 CPU clocks (Timer0's prescaler); Timer0 overflows every 2048 clocks,
 * and 32 overflows are one step of the LED's pattern (65536 clocks). */
#define OVERFLOWS_PER_STEP 32u
#define START_WAIT LED_STEPS(3000)

static struct receiver rx;
static struct verify_state check;
static uint8_t record[BOOT_STATE_SIZE]; /* the record as flash holds it, or to write */
static struct led_pattern led;
static uint8_t kind;                    /* the record's kind as flash holds it */

/* Edge timestamps (the tick count's low 16 bits) from the comparator's interrupt. A run
 * of 65536 ticks or more is told by the main loop's count of overflows without an edge,
 * so 16 bits are enough. */
#define EDGES 16u
static volatile uint16_t edge_at[EDGES];
static volatile uint8_t edge_head;
static volatile uint8_t edges_lost; /* the queue was full: an edge is missing */
static volatile uint8_t edge_tail;
static volatile uint8_t overflows; /* Timer0's overflows: bits 8 to 15 of the tick count */
static uint16_t last_edge;
static uint16_t quiet; /* overflows counted since the last edge taken */
static uint8_t idle_told; /* the receiver was told the signal stopped: the next run is long */
static uint8_t sub_steps; /* overflows towards the next LED step */
static uint8_t seen;      /* `overflows` as the main loop last accounted for it */
static uint16_t steps;    /* LED steps since reset, up to START_WAIT */

/* What the receiver core told in the run just fed (at most one event per run). */
static uint8_t event;
static const uint8_t* event_data;
static uint16_t event_address;
static uint16_t event_index;
static uint8_t signal_held; /* a lead-in and sync mark, no header or failure yet */

/* Pages that differ from flash and wait in the receiver's buffers to be written. */
static struct {
    const uint8_t* data;
    uint16_t address;
    uint16_t index;
} held[2];
static uint8_t held_count;

static void report(uint8_t code, uint8_t page) {
    GPIOR1 = page;
    GPIOR0 = code;
}

/* Runs in the receiver core, called from the main loop: the event is handled once the
 * core returns. */
void on_event(struct receiver* r, uint8_t what);
void on_event(struct receiver* r, uint8_t what) {
    event = what;
    if (what == RECEIVER_PAGE) {
        event_data = receiver_data(r);
        event_address = r->address;
        event_index = r->page;
    }
}

/* Counts a flagged overflow of Timer0, then accounts for every overflow counted since
 * (here or by the comparator's interrupt): the quiet time and the LED's steps. */
__attribute__((noinline)) static void overflow(void) {
    const uint8_t sreg = SREG;
    cli();
    if (TIFR & _BV(TOV0)) {
        TIFR = _BV(TOV0);
        ++overflows;
    }
    SREG = sreg;
    while (seen != overflows) {
        ++seen;
        if (quiet < 0xFFFFu) {
            ++quiet;
        }
        if (++sub_steps >= OVERFLOWS_PER_STEP) {
            sub_steps = 0;
            if (steps < START_WAIT) {
                ++steps;
            }
            if (led_step(&led)) {
                PORTB |= _BV(TINY_LED_BIT);
            } else {
                PORTB &= (uint8_t)~_BV(TINY_LED_BIT);
            }
        }
    }
}

/* An overflow is lost if a second one comes while its flag is still set. The
 * comparator's interrupt counts a flagged one at each edge, and the main loop here: the
 * longest an overflow stayed uncounted while receiving (measured in devicesim, the sync
 * mark's decision points at 8000 to 44100 samples per second) is 1112 clocks, within the
 * 2048 of one overflow. */
static inline void count_overflow(void) {
    if ((TIFR & _BV(TOV0)) || seen != overflows) {
        overflow();
    }
}


/* The comparator's interrupt in the bootloader: the timestamp into the queue. */
ISR(ANA_COMP_vect) {
    const uint8_t before = TIFR;
    const uint8_t low = TCNT0;
    uint8_t high = overflows;
    const uint8_t at = edge_head;
    const uint8_t next = (uint8_t)((at + 1u) & (EDGES - 1u));
    /* An overflow flagged before the read came before it, however long ago: counted
     * here. One flagged just after (the count has just wrapped) came before it too; the
     * main loop or the next edge counts it. */
    if (before & _BV(TOV0)) {
        TIFR = _BV(TOV0);
        overflows = ++high;
    } else if ((TIFR & _BV(TOV0)) && low < 0x80) {
        ++high;
    }
    if (next == edge_tail) {
        edges_lost = 1;
        return;
    }
    edge_at[at] = (uint16_t)(high << 8 | low);
    edge_head = next;
}

/* Forgets the queued edges and what the receiver was in: after a flash write, whose
 * halt lost edges, or a full queue. */
static void listen_again(void) {
    cli();
    edge_tail = edge_head;
    edges_lost = 0;
    sei();
    idle_told = 1; /* the next run follows the lost ones: long, whatever its ticks */
    quiet = 0;
    receiver_restart(&rx);
}

/* SPM must follow the write of SPMCSR within four cycles: no interrupt between them. The
 * CPU is halted while a page erases or writes. Interrupts stay off from the first erase
 * until the bootloader listens again (listen_again): the comparator's vector is in the
 * first page, and an interrupt while that page is rewritten would run erased flash. */
static void spm_erase(uint16_t address) {
    cli();
    boot_page_erase(address);
    boot_spm_busy_wait();
}

static void spm_fill(uint16_t address, uint16_t word) {
    boot_page_fill(address, word);
}

static void spm_write(uint16_t address) {
    boot_page_write(address);
    boot_spm_busy_wait();
}

static uint16_t flash_word(uint16_t address) {
    return pgm_read_word(address);
}

/* The application's view of flash: the first page's kept words (0 and 7) as the frame
 * carried them, which the trampoline page holds; everywhere else flash itself. */
static uint8_t app_byte(uint16_t address) {
    if (address < 2) {
        return pgm_read_byte(TINY_TRAMPOLINE_ADDRESS + 2 * TRAMPOLINE_SENT_RESET + address);
    }
    if ((uint16_t)(address - 2 * TINY_COMPARATOR_WORD) < 2) {
        return pgm_read_byte(TINY_TRAMPOLINE_ADDRESS + 2 * TRAMPOLINE_SENT_COMPARATOR + address -
                             2 * TINY_COMPARATOR_WORD);
    }
    return pgm_read_byte(address);
}

/* The comparison of the page just received with flash, done a few bytes at a time while
 * no edge waits, so that it never holds the edges back for long: a page's buffer stays
 * whole until the page after next begins, and its result is needed only when the next
 * page arrives (or the frame ends). */
static struct {
    const uint8_t* data;
    uint16_t address;
    uint16_t index;
    uint8_t at;     /* bytes compared */
    uint8_t active; /* a page being compared */
    uint8_t differs;
} compared;

#define COMPARE_STEP 8u

/* Compares up to COMPARE_STEP more bytes; returns whether the page is done. */
static uint8_t compare_step(void) {
    uint8_t n;
    for (n = 0; n < COMPARE_STEP && compared.at < PAGE_SIZE; ++n, ++compared.at) {
        const uint16_t at = (uint16_t)(compared.address + compared.at);
        if ((at < 2 * TINY_COMPARATOR_WORD + 2 ? app_byte(at) : pgm_read_byte(at)) != compared.data[compared.at]) {
            compared.differs = 1;
            compared.at = PAGE_SIZE;
            break;
        }
    }
    return compared.at >= PAGE_SIZE;
}

/* Whether the frame's page at `address` differs from the application's view of flash,
 * at once (the comparison under way, if any, is finished before). */
static uint8_t page_differs(uint16_t address, const uint8_t* data) {
    compared.data = data;
    compared.address = address;
    compared.at = 0;
    compared.differs = 0;
    while (!compare_step()) {
        count_overflow();
    }
    return compared.differs;
}

/* A word of the application's first page moved from word `from` to word `to`: a relative
 * jump or call is aimed where it aimed from `from`; any other word stays as it is (the
 * trampoline's next word jumps back to the word after `from`). */
static uint16_t moved(uint16_t word, uint16_t from, uint16_t to) {
    if ((word & 0xE000u) == 0xC000u) {
        const uint16_t target = (uint16_t)((from + 1u + word) & 0x0FFFu);
        return (uint16_t)((word & 0xF000u) | ((target - to - 1u) & 0x0FFFu));
    }
    return word;
}

/* Whether a word can run from the trampoline: not the first of a two-word instruction
 * (LDS, STS) nor a conditional branch, which would land elsewhere from there. */
static uint8_t movable(uint16_t word) {
    return (word & 0xFC0Fu) != 0x9000u && (word & 0xF800u) != 0xF000u;
}

/* The word `i` of a 64-byte page as written: from `data`, or for the first page with
 * its reset and comparator vectors aimed into the bootloader. */
static uint16_t page_word(uint16_t address, const uint8_t* data, uint8_t i) {
    if (address == 0 && i == TINY_RESET_WORD) {
        return RJMP(0, BOOT_WORD);
    }
    if (address == 0 && i == TINY_COMPARATOR_WORD) {
        return RJMP(TINY_COMPARATOR_WORD, COMPARATOR_ENTRY / 2u);
    }
    return (uint16_t)(data[2 * i] | data[2 * i + 1] << 8);
}

/* Whether the 64-byte page at `address` holds what page_word makes of `data`. */
static uint8_t half_differs(uint16_t address, const uint8_t* data) {
    uint8_t i;
    for (i = 0; i < SPM_HALF / 2; ++i) {
        if (flash_word((uint16_t)(address + 2u * i)) != page_word(address, data, i)) {
            return 1;
        }
    }
    return 0;
}

static void half_write(uint16_t address, const uint8_t* data) {
    uint8_t i;
    spm_erase(address);
    for (i = 0; i < SPM_HALF / 2; ++i) {
        spm_fill((uint16_t)(address + 2u * i), page_word(address, data, i));
    }
    spm_write(address);
}

/* The second 64-byte page made all jumps to the bootloader, for as long as the first is
 * rewritten: a reset in that time runs through the erased first page into it. */
static void second_page_to_bootloader(void) {
    uint8_t i;
    spm_erase(SPM_HALF);
    for (i = 0; i < SPM_HALF / 2; ++i) {
        spm_fill((uint16_t)(SPM_HALF + 2u * i), RJMP(SPM_HALF / 2 + i, BOOT_WORD));
    }
    spm_write(SPM_HALF);
}

/* After a power loss while the first page was rewritten, it may be erased: a reset then
 * runs through it into the second page's jumps to the bootloader, but the comparator's
 * interrupt would do the same. So before interrupts are on, the first page's two words
 * are made the bootloader's again: programmed into the erased page as they are (no
 * erase, so the page never becomes more erased than it is), or, for any other content,
 * the rest kept in the page buffer through an erase. */
static void first_page_repair(void) {
    const uint16_t reset = RJMP(0, BOOT_WORD);
    const uint16_t comparator = RJMP(TINY_COMPARATOR_WORD, COMPARATOR_ENTRY / 2u);
    const uint16_t reset_now = flash_word(2 * TINY_RESET_WORD);
    const uint16_t comparator_now = flash_word(2 * TINY_COMPARATOR_WORD);
    uint8_t i;
    if (reset_now == reset && comparator_now == comparator) {
        return;
    }
    for (i = 0; i < SPM_HALF / 2; ++i) {
        spm_fill(2u * i, i == TINY_RESET_WORD ? reset : i == TINY_COMPARATOR_WORD ? comparator : flash_word(2u * i));
    }
    if (reset_now != 0xFFFFu || comparator_now != 0xFFFFu) {
        spm_erase(0);
    }
    spm_write(0);
}

/* The trampoline page for an application whose first words are `reset` and `comparator`. */
static uint16_t trampoline_word(uint8_t i, uint16_t reset, uint16_t comparator) {
    switch (i) {
    case TRAMPOLINE_RESET:
        return moved(reset, TINY_RESET_WORD, TRAMPOLINE_WORD + TRAMPOLINE_RESET);
    case TRAMPOLINE_RESET + 1:
        return RJMP(TRAMPOLINE_WORD + TRAMPOLINE_RESET + 1, TINY_RESET_WORD + 1);
    case TRAMPOLINE_COMPARATOR:
        return moved(comparator, TINY_COMPARATOR_WORD, TRAMPOLINE_WORD + TRAMPOLINE_COMPARATOR);
    case TRAMPOLINE_COMPARATOR + 1:
        return RJMP(TRAMPOLINE_WORD + TRAMPOLINE_COMPARATOR + 1, TINY_COMPARATOR_WORD + 1);
    case TRAMPOLINE_SENT_RESET:
        return reset;
    case TRAMPOLINE_SENT_COMPARATOR:
        return comparator;
    default:
        return 0xFFFFu;
    }
}

static void trampoline_put(uint16_t reset, uint16_t comparator) {
    uint8_t i;
    for (i = 0; i < SPM_HALF / 2; ++i) {
        if (flash_word((uint16_t)(TINY_TRAMPOLINE_ADDRESS + 2u * i)) != trampoline_word(i, reset, comparator)) {
            break;
        }
    }
    if (i == SPM_HALF / 2) {
        return;
    }
    spm_erase(TINY_TRAMPOLINE_ADDRESS);
    for (i = 0; i < SPM_HALF / 2; ++i) {
        spm_fill((uint16_t)(TINY_TRAMPOLINE_ADDRESS + 2u * i), trampoline_word(i, reset, comparator));
    }
    spm_write(TINY_TRAMPOLINE_ADDRESS);
}

/* Writes one frame page where it differs and reads it back; returns 0 when the
 * application's view of flash holds what was sent. The first page's order keeps a path
 * to the bootloader through every power loss: the trampoline first (the first page
 * still jumps to the bootloader), then the second 64-byte page as jumps to the
 * bootloader, the first page, and the second page's own bytes last. */
static uint8_t write_page(uint16_t address, const uint8_t* data) {
    if (address == 0) {
        trampoline_put((uint16_t)(data[0] | data[1] << 8),
                       (uint16_t)(data[2 * TINY_COMPARATOR_WORD] | data[2 * TINY_COMPARATOR_WORD + 1] << 8));
        if (half_differs(0, data)) {
            second_page_to_bootloader();
            half_write(0, data);
        }
    }
    if (address != 0 && half_differs(address, data)) {
        half_write(address, data);
    }
    if (half_differs((uint16_t)(address + SPM_HALF), data + SPM_HALF)) {
        half_write((uint16_t)(address + SPM_HALF), data + SPM_HALF);
    }
    return page_differs(address, data);
}

/* The record's kind as flash holds it (verified_start.h), its bytes left in `record`. */
static uint8_t record_kind(void) {
    uint8_t i;
    for (i = 0; i < BOOT_STATE_SIZE; ++i) {
        record[i] = pgm_read_byte(TINY_RECORD_ADDRESS + i);
    }
    return boot_record_kind(record);
}

/* Writes the record: `what` for the frame being checked, or none (0: the page erased).
 * Not read back: a record that did not write reads as none, and then nothing starts. */
static void record_put(uint8_t what) {
    uint8_t i;
    spm_erase(TINY_RECORD_ADDRESS);
    if (what != 0) {
        boot_record_make(record, what, &check);
        for (i = 0; i < SPM_HALF; i = (uint8_t)(i + 2)) {
            spm_fill((uint16_t)(TINY_RECORD_ADDRESS + i),
                     i < BOOT_STATE_SIZE ? (uint16_t)(record[i] | record[i + 1] << 8) : 0xFFFFu);
        }
        spm_write(TINY_RECORD_ADDRESS);
    }
    kind = record_kind();
}

/* Writes the held pages, the record erased first; returns 0 when all are in flash. The
 * halts lost the signal's edges: the receiver listens for a new lead-in. */
static uint8_t write_held(void) {
    uint8_t i;
    uint8_t failed = 0;
    for (i = 0; i < held_count && !failed; ++i) {
        if (kind != 0) {
            record_put(0);
        }
        failed = kind != 0 || write_page(held[i].address, held[i].data);
        report(failed ? STATUS_FAIL_WRITE : STATUS_PAGE_WRITTEN, (uint8_t)held[i].index);
    }
    if (held_count != 0) {
        held_count = 0;
        listen_again();
    }
    if (failed) {
        led_failure(&led, FLASHES_FAIL_WRITE);
    }
    return failed;
}

/* Leaves the chip as reset left it, as far as the application can tell, and starts it
 * through the trampoline. */
__attribute__((noreturn)) static void start_application(void) {
    report(STATUS_APP_START, 0);
    cli();
    TCNT0 = 0;
    ACSR = _BV(ACI); /* the interrupt off; writing 1 clears its flag */
    TIFR = 0xFF;
    DIDR0 = 0;
    PORTB = 0;
    DDRB = 0;
    __asm__ __volatile__("ijmp" ::"z"(TRAMPOLINE_WORD + TRAMPOLINE_RESET));
    __builtin_unreachable();
}

/* The frame's end: its verdict over the application's view of flash. */
static void frame_end(void) {
    uint8_t seal[SEAL_SIZE];
    uint16_t address = check.start;
    uint16_t page;
    uint8_t i;
    uint8_t covered;
    uint8_t verdict;
    for (page = 0; page < check.page_count; ++page) {
        for (covered = verify_covered(&check, page), i = 0; i < PAGE_SIZE; ++i, ++address) {
            if (i < covered) {
                check.crc = seal_crc_byte(check.crc, app_byte(address));
            }
        }
        count_overflow();
    }
    address = (uint16_t)(address - PAGE_SIZE + SEAL_OFFSET);
    for (i = 0; i < SEAL_SIZE; ++i) {
        seal[i] = app_byte((uint16_t)(address + i));
    }
    verdict = verify_verdict(&check, seal, record);
    if (verdict == START_VERIFIED) {
        if (kind != BOOT_STATE_WHOLE) {
            record_put(BOOT_STATE_WHOLE);
        }
        report(STATUS_FRAME_DONE, 0);
        start_application();
    }
    if (verdict == START_SEAL_WRONG) {
        led_failure(&led, FLASHES_FAIL_SEAL);
        report(STATUS_FAIL_SEAL, 0);
    } else {
        record_put(BOOT_STATE_PENDING);
        led_play_again(&led);
        report(STATUS_PLAY_AGAIN, 0);
    }
    listen_again();
}

/* Finishes the comparison under way: a page that differs waits to be written. */
static void compare_finish(void) {
    if (!compared.active) {
        return;
    }
    while (!compare_step()) {
        count_overflow();
    }
    compared.active = 0;
    if (compared.differs) {
        check.differs = 1;
        held[held_count].data = compared.data;
        held[held_count].address = compared.address;
        held[held_count].index = compared.index;
        ++held_count;
    } else {
        report(STATUS_PAGE_WRITTEN, (uint8_t)compared.index);
    }
}

/* A page whose check byte was right. A differing page waits in its buffer, which the
 * receiver refills from the page after next on; when a page arrives while an earlier
 * one waits and more are to come, the receiver stops there, the waiting pages (this
 * one too, if it differs) are written and the rest of this play is let go. */
static void take_page(void) {
    const uint8_t last = (uint16_t)(event_index + 1u) == check.page_count;
    compare_finish();
    if (event_address == 0 &&
        !(movable((uint16_t)(event_data[0] | event_data[1] << 8)) &&
          movable((uint16_t)(event_data[2 * TINY_COMPARATOR_WORD] | event_data[2 * TINY_COMPARATOR_WORD + 1] << 8)))) {
        /* Its first words cannot run from the trampoline: no frame for this board. */
        receiver_restart(&rx);
        signal_held = 0;
        led_failure(&led, FLASHES_FAIL_RANGE);
        report(STATUS_FAIL_RANGE, (uint8_t)event_index);
        return;
    }
    compared.data = event_data;
    compared.address = event_address;
    compared.index = event_index;
    compared.at = 0;
    compared.differs = 0;
    compared.active = 1;
    if (!last && held_count != 0) {
        /* An earlier page waits, and its buffer is refilled next. */
        receiver_restart(&rx);
        compare_finish();
        if (!write_held()) {
            led_play_again(&led);
            report(STATUS_PLAY_AGAIN, (uint8_t)event_index);
        }
    }
}

static void handle_event(void) {
    const uint8_t what = event;
    event = 0;
    switch (what) {
    case 0:
        return;
    case RECEIVER_SYNC:
        signal_held = 1;
        if (led.mask) {
            led_listening(&led);
        }
        return;
    case RECEIVER_FRAME_START:
        led_receiving(&led);
        report(what, (uint8_t)rx.page_count);
        verify_begin(&check, rx.address, rx.page_count);
        held_count = 0;
        return;
    case RECEIVER_PAGE:
        take_page();
        return;
    case RECEIVER_DONE:
        signal_held = 0;
        compare_finish();
        if (!write_held()) {
            frame_end();
        }
        return;
    default:
        /* Failures: the pages taken so far that wait are written (the next play finds
         * them equal); listen again. */
        signal_held = 0;
        compare_finish();
        (void)write_held();
        led_failure(&led, (uint8_t)(what - STATUS_FAIL_CHECK + FLASHES_FAIL_CHECK));
        report(what, (uint8_t)rx.page);
        return;
    }
}

/* Built without the C run-time's start files: the reset code, then (at 16 bytes in) the
 * comparator's interrupt entry, which the first page's word 7 jumps to. The entry looks
 * at the return address the interrupt pushed: in the bootloader's pages it is the
 * bootloader's interrupt; anywhere else the application's, whose vector the trampoline
 * holds. Zero register, status register and stack pointer, then libgcc's
 * __do_clear_bss (in .init4) clears the variables and falls through to main. */
__attribute__((naked, used, section(".vectors"))) static void vector_table(void) {
    __asm__ __volatile__("clr __zero_reg__\n\t"
                         "out __SREG__, __zero_reg__\n\t"
                         "ldi r28, lo8(%0)\n\t"
                         "ldi r29, hi8(%0)\n\t"
                         "out __SP_H__, r29\n\t"
                         "out __SP_L__, r28\n\t"
                         "rjmp __do_clear_bss\n\t"
                         ".org 16, 0xff\n\t"
                         "push r31\n\t"
                         "in r31, __SREG__\n\t"
                         "push r31\n\t"
                         "push r30\n\t"
                         "in r30, __SP_L__\n\t"
                         "in r31, __SP_H__\n\t"
                         "ldd r30, Z+4\n\t" /* the return address's high byte */
                         "cpi r30, %1\n\t"
                         "pop r30\n\t"
                         "brlo 1f\n\t"
                         "pop r31\n\t"
                         "out __SREG__, r31\n\t"
                         "pop r31\n\t"
                         "rjmp __vector_7\n\t"
                         "1:\n\t"
                         "pop r31\n\t"
                         "out __SREG__, r31\n\t"
                         "pop r31\n\t"
                         "rjmp vector_table-%2\n\t" ::"i"(RAMEND),
                         "M"(BOOT_WORD >> 8), "i"(TINY_BOOT_START - TINY_TRAMPOLINE_ADDRESS - 2 * TRAMPOLINE_COMPARATOR));
}

/* The first page as the bootloader's own image has it (for the programmer): word 0 to
 * the bootloader, word 7 to its comparator entry, the rest erased. The build names it
 * as a root of the linker's garbage collection. */
void tiny_first_page(void);
__attribute__((naked, used, section(".first_page"))) void tiny_first_page(void) {
    __asm__ __volatile__(".word %0\n\t"
                         ".org 14, 0xff\n\t"
                         ".word %1\n\t" ::"i"(RJMP(0, BOOT_WORD)),
                         "i"(RJMP(TINY_COMPARATOR_WORD, COMPARATOR_ENTRY / 2u)));
}

__attribute__((naked, used, section(".init9"))) static void enter_main(void) {
    __asm__ __volatile__("rjmp main");
}

__attribute__((OS_main)) int main(void) {
    /* Before anything else: the reset cause, then the watchdog off (it can only be turned
     * off once WDRF is clear). Interrupts are still disabled from the reset. */
    GPIOR2 = MCUSR;
    MCUSR = 0;
    wdt_disable();
    first_page_repair();

    DDRB = _BV(TINY_LED_BIT);
    /* AIN0 and AIN1 analog only; the comparator's interrupt on every toggle. */
    DIDR0 = _BV(AIN1D) | _BV(AIN0D);
    ACSR = _BV(ACI);
    ACSR = _BV(ACIE);
    /* Timer0 free running at an eighth of the CPU clock. */
    TCCR0A = 0;
    TCCR0B = _BV(CS01);
    TIFR = 0xFF;

    receiver_init(&rx, on_event, 0, TINY_APP_END);
    kind = record_kind();
    led_listening(&led);
    report(STATUS_LISTENING, 0);
    sei();

    for (;;) {
        count_overflow();
        if (edges_lost) {
            listen_again();
            continue;
        }
        if (edge_tail != edge_head) {
            const uint8_t tail = edge_tail;
            const uint16_t at = edge_at[tail];
            const uint16_t run = idle_told ? 0xFFFFu : (uint16_t)(at - last_edge);
            edge_tail = (uint8_t)((tail + 1u) & (EDGES - 1u));
            last_edge = at;
            idle_told = 0;
            quiet = 0;
            receiver_run(&rx, run);
            if (event) {
                handle_event();
            }
            continue;
        }
        /* No edge for 256 overflows (65536 ticks) and more: the receiver learns that the
         * signal stopped. */
        if (!idle_told && quiet > 256u) {
            idle_told = 1;
            receiver_idle(&rx, 0xFFFF);
            if (event) {
                handle_event();
            }
            continue;
        }
        if (compared.active && compare_step()) {
            compare_finish();
        }
        if (kind == BOOT_STATE_WHOLE && !signal_held && steps >= START_WAIT) {
            start_application();
        }
    }
}
