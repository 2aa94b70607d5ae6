/* Bootloader for the ATmega328P that takes its application from the audio line.
 *
 * The line reaches the analog comparator (AIN0 against a VCC/2 reference on AIN1); the
 * comparator's output drives Timer1's input capture, so every edge of the signal is
 * timestamped by the hardware at the timer's full clock. The capture interrupt hands the
 * run lengths to the receiver core, which hands each page whose check byte is right to
 * the main loop; the main loop writes it into flash while the next page arrives. The
 * interrupt vectors and all code sit in the boot section, which keeps running while the
 * application section is erased and written, so no edge is lost to a page write.
 *
 * A frame's pages must all lie in the application's part of flash, below the page that
 * holds the bootloader's record and the section that holds the bootloader; a header that
 * says otherwise is refused before anything is written. Each page is compared with flash
 * first and written only where it differs, then read back into the seal's CRC. Nothing
 * starts unless it is verified (verified_start.h): a sealed frame by its CRC, in one
 * play; an unsealed one by the same sound played again. The record in flash says
 * whether the application is verified: erased before the first page that differs is
 * written, set after a verification. Only then, or 3 s after a reset with no frame
 * header while the record says so, is the application started. Noise on an idle line
 * may look like a lead-in and sync mark; it holds the start only until the receiver
 * gives it up, so a board left on a hissing output still starts its application.
 *
 * The first thing after a reset: the reset cause is saved, MCUSR cleared and the
 * watchdog turned off. After a watchdog reset the chip keeps the watchdog on at its
 * shortest timeout (16 ms) for as long as WDRF is set, which would reset the bootloader
 * again and again; an application that uses the watchdog could then never be replaced.
 * The cause goes on to the application in GPIOR2 (see status_port.h).
 *
 * Progress goes to GPIOR1 (page) and GPIOR0 (event), see status_port.h; the LED on PB5
 * shows listening, receiving and each failure.
 */
#include <avr/boot.h>
#include <avr/interrupt.h>
#include <avr/io.h>
#include <avr/pgmspace.h>
#include <avr/sleep.h>
#include <avr/wdt.h>
#include <stdint.h>

#include "led_pattern.h"
#include "receiver.h"
#include "status_port.h"
#include "verified_start.h"

/* The application's pages: 0x0000 to APP_END (0x6F7F), then the page of the bootloader's
 * record, both in the Read-While-Write section. The rest of flash, 0x7000 to 0x7FFF, is
 * the No-Read-While-Write section, where the bootloader lives (from BOOT_START); writing
 * a page there halts the CPU for milliseconds, which would lose the signal's edges, so
 * frames reaching there are refused like ones reaching the bootloader itself. */
#if !defined(BOOT_START) || BOOT_START < BOOT_STATE_ADDRESS + PAGE_SIZE
#error "BOOT_START, where the bootloader is linked, must be defined and above the record's page"
#endif

/* A frame's page is one flash page: the receiver hands over whole pages to write. */
#if SPM_PAGESIZE != PAGE_SIZE
#error "the frame's page size (PAGE_SIZE) must be the chip's flash page (SPM_PAGESIZE)"
#endif

/* The start-up wait is counted in Timer1 overflows, the LED's steps (65536 clocks: 4.1 ms
 * at 16 MHz, 8.2 ms at 8 MHz). */
#define START_WAIT LED_STEPS(3000)

static struct receiver rx;

/* Shared between the interrupts and the main loop. */
static volatile uint16_t now; /* Timer1 overflows since reset */
/* Timer1 overflows since the last edge, up to 2; 3 once told. -1 while an overflow that
 * the capture interrupt counted for the last run still waits for its own interrupt. */
static volatile int8_t overflows_quiet;
static uint16_t last_capture;             /* capture interrupt only */
static volatile uint8_t signal_held;      /* a lead-in and sync mark, no header or failure yet */
static volatile uint8_t frame_started;    /* a header accepted; the main loop starts its check */
static volatile uint8_t frame_done;       /* every page received and checked */
static const uint8_t* volatile page_data; /* a page waiting to be written, or null */
static volatile uint16_t page_address;
static volatile uint8_t page_index;
static struct verify_state check; /* main loop only */
static uint8_t record[BOOT_STATE_SIZE]; /* the record as flash holds it, or to write */
/* The LED's pattern, stepped by Timer1's overflow interrupt (every 65536 clocks). */
static struct led_pattern led;

static void report(uint8_t code, uint8_t page) {
    GPIOR1 = page;
    GPIOR0 = code;
}

/* Runs in the interrupts: every event of the receiver core, which calls it directly
 * (RECEIVER_CALLBACK). Its frame events are the status codes (receiver.h takes them from
 * protocol.h), so they are passed on unchanged. */
void on_event(struct receiver* r, uint8_t event);
void on_event(struct receiver* r, uint8_t event) {
    switch (event) {
    case RECEIVER_SYNC:
        signal_held = 1;
        if (led.mask) {
            led_listening(&led);
        }
        return;
    case RECEIVER_FRAME_START:
        frame_started = 1;
        led_receiving(&led);
        report(event, (uint8_t)r->page_count);
        return;
    case RECEIVER_PAGE:
        page_address = r->address;
        page_index = (uint8_t)r->page;
        page_data = receiver_data(r);
        return;
    case RECEIVER_DONE:
        frame_done = 1;
        return;
    default:
        /* Failures: pages still to come are not written; listen again. A signal that
         * failed before its header was noise or no frame of ours: it no longer holds
         * the start of a whole application. */
        signal_held = 0;
        led_failure(&led, (uint8_t)(event - STATUS_FAIL_CHECK + FLASHES_FAIL_CHECK));
        report(event, (uint8_t)r->page);
        return;
    }
}

ISR(TIMER1_CAPT_vect) {
    const uint16_t at = ICR1;
    const uint16_t last = last_capture;
    uint16_t run = (uint16_t)(at - last);
    int8_t quiet = overflows_quiet;
    int8_t left = 0;
    /* The next capture on the other edge; the change of edge may raise the flag itself. */
    TCCR1B ^= _BV(ICES1);
    TIFR1 = _BV(ICF1);
    /* An overflow still pending: this interrupt comes first when both flags are set. With a
     * count in the lower half the counter wrapped before the edge, so the wrap belongs to
     * this run; its own interrupt, which follows, brings the count back to 0. (With a
     * count in the upper half it wrapped after the edge and counts for the next run.) */
    if ((TIFR1 & _BV(TOV1)) && at < 0x8000U) {
        ++quiet;
        left = -1;
    }
    /* Two overflows with no edge, or one and a later count: 65536 ticks or more. */
    if (quiet >= 2 || (quiet == 1 && at >= last)) {
        run = 0xFFFF;
    }
    overflows_quiet = left;
    last_capture = at;
    receiver_run(&rx, run);
}

ISR(TIMER1_OVF_vect) {
    ++now;
    if (led_step(&led)) {
        PORTB |= _BV(PORTB5);
    } else {
        PORTB &= (uint8_t)~_BV(PORTB5);
    }
    if (overflows_quiet < 2) {
        ++overflows_quiet;
    }
}

/* SPM must follow the write of SPMCSR within four cycles: no interrupt between them. */
static void page_erase(uint16_t address) {
    cli();
    boot_page_erase(address);
    sei();
    boot_spm_busy_wait();
}

static void page_fill(uint16_t address, uint16_t word) {
    cli();
    boot_page_fill(address, word);
    sei();
}

static void page_write(uint16_t address) {
    cli();
    boot_page_write(address);
    sei();
    boot_spm_busy_wait();
    cli();
    boot_rww_enable();
    sei();
}

/* Whether the page at `address` holds the `data` already (0) or differs (1). */
static uint8_t page_differs(uint16_t address, const uint8_t* data) {
    uint8_t i;
    for (i = 0; i < PAGE_SIZE; ++i) {
        if (pgm_read_byte(address + i) != data[i]) {
            return 1;
        }
    }
    return 0;
}

/* Writes one page and reads it back; returns 0 when flash holds what was sent. */
static uint8_t write_page(uint16_t address, const uint8_t* data) {
    uint8_t i;
    page_erase(address);
    for (i = 0; i < PAGE_SIZE; i = (uint8_t)(i + 2)) {
        page_fill((uint16_t)(address + i), (uint16_t)(data[i] | data[i + 1] << 8));
    }
    page_write(address);
    return page_differs(address, data);
}

/* Copies `count` bytes of flash from `address`. */
static void flash_read(uint8_t* to, uint16_t address, uint8_t count) {
    while (count--) {
        *to++ = pgm_read_byte(address++);
    }
}

/* The record's kind as flash holds it (verified_start.h), its bytes left in `record`. */
static uint8_t record_kind(void) {
    flash_read(record, BOOT_STATE_ADDRESS, BOOT_STATE_SIZE);
    return boot_record_kind(record);
}

/* Writes the record: `kind` for the frame being checked, or none (0: the page erased).
 * The rest of the page stays erased. Not read back: a record that did not write reads
 * as none, and then nothing starts. */
static void record_put(uint8_t kind) {
    uint8_t i;
    page_erase(BOOT_STATE_ADDRESS);
    if (kind == 0) {
        return;
    }
    boot_record_make(record, kind, &check);
    for (i = 0; i < PAGE_SIZE; i = (uint8_t)(i + 2)) {
        page_fill((uint16_t)(BOOT_STATE_ADDRESS + i),
                  i < BOOT_STATE_SIZE ? (uint16_t)(record[i] | record[i + 1] << 8) : 0xFFFFu);
    }
    page_write(BOOT_STATE_ADDRESS);
}

/* Leaves the chip as reset left it, as far as the application can tell, and jumps to it. */
__attribute__((noreturn)) static void start_application(void) {
    report(STATUS_APP_START, 0);
    cli();
    TIMSK1 = 0;
    TCCR1B = 0;
    TCNT1 = 0;
    ICR1 = 0;
    ACSR = _BV(ACI); /* writing 1 clears the interrupt flag that the edges have set */
    /* Only now the timer's flags: taking the comparator away as the capture source may
     * itself trigger a capture. */
    TIFR1 = 0xFF;
    DIDR1 = 0;
    PORTB = 0;
    DDRB = 0;
    MCUCR = _BV(IVCE);
    MCUCR = 0;
    __asm__ __volatile__("jmp 0");
    __builtin_unreachable();
}

/* Built without the C run-time's start files, to keep the bootloader small: its own
 * vector table, as far as the last vector used (13, Timer1 overflow). The interrupts of
 * vectors 1 to 9 are never enabled, so the start-up code runs on from the reset vector
 * through their slots: zero register, status register and stack pointer, then libgcc's
 * __do_clear_bss (in .init4) clears the variables and falls through to main. */
__attribute__((naked, used, section(".vectors"))) static void vector_table(void) {
    __asm__ __volatile__("clr __zero_reg__\n\t" /* 0: reset */
                         "out __SREG__, __zero_reg__\n\t"
                         "ldi r28, lo8(%0)\n\t"
                         "ldi r29, hi8(%0)\n\t"
                         "out __SP_H__, r29\n\t"
                         "out __SP_L__, r28\n\t"
                         "rjmp __do_clear_bss\n\t"
                         ".org 4 * 10\n\t"
                         "rjmp __vector_10\n\t" /* 10: Timer1 capture */
                         ".org 4 * 13\n\t"
                         "rjmp __vector_13\n\t" /* 13: Timer1 overflow */
                         ::"i"(RAMEND));
}

__attribute__((naked, used, section(".init9"))) static void enter_main(void) {
    __asm__ __volatile__("rjmp main");
}

__attribute__((OS_main)) int main(void) {
    uint8_t kind;

    /* Before anything else: the reset cause, then the watchdog off (it can only be turned
     * off once WDRF is clear). Interrupts are still disabled from the reset. */
    GPIOR2 = MCUSR;
    MCUSR = 0;
    wdt_disable();

    /* Interrupt vectors in the boot section, with the rest of the bootloader. (A simulator
     * must honour IVSEL too: simavr 1.6 always vectors to 0x0000, where the application's
     * table or erased flash is, and needs the boot section's start added to the PC when
     * an interrupt is taken with IVSEL set.) */
    MCUCR = _BV(IVCE);
    MCUCR = _BV(IVSEL);

    DDRB = _BV(DDB5);
    /* The comparator's output to Timer1's input capture; AIN0/AIN1 analog only. */
    DIDR1 = _BV(AIN1D) | _BV(AIN0D);
    ACSR = _BV(ACIC);
    /* Timer1 counts the CPU clock; captures on the rising edge first, noise canceller on. */
    TCCR1A = 0;
    TCCR1B = _BV(ICNC1) | _BV(ICES1) | _BV(CS10);
    TIFR1 = 0xFF;
    TIMSK1 = _BV(ICIE1) | _BV(TOIE1);

    receiver_init(&rx, on_event, 0, APP_END);
    kind = record_kind();
    led_listening(&led);
    report(STATUS_LISTENING, 0);
    SMCR = 0; /* sleep_cpu() idles: the timer and comparator keep running */
    sei();

    for (;;) {
        const uint8_t* data;
        uint16_t address;
        uint8_t index;
        /* The capture interrupt hands pages over: read its pointer, address and index
         * together, never half before and half after it changed them. */
        cli();
        data = page_data;
        address = page_address;
        index = page_index;
        sei();
        if (data != 0) {
            uint8_t differs = 0;
            uint8_t covered;
            if (page_differs(address, data)) {
                /* Flash changes: it no longer holds what the record says. A record that
                 * did not erase fails the transfer like a page that did not write. */
                check.differs = 1;
                if (kind != 0) {
                    record_put(0);
                    kind = record_kind();
                }
                differs = kind != 0 ? 1 : write_page(address, data);
            }
            /* The seal's CRC over the page as flash now holds it. */
            for (covered = verify_covered(&check, index); covered != 0; --covered) {
                check.crc = seal_crc_byte(check.crc, pgm_read_byte(address++));
            }
            cli();
            if (page_data == data || differs) {
                page_data = 0;
            }
            if (differs) {
                /* Flash does not hold what was sent: this transfer is not whole. */
                receiver_restart(&rx);
                frame_done = 0;
                led_failure(&led, FLASHES_FAIL_WRITE);
            }
            sei();
            report(differs ? STATUS_FAIL_WRITE : STATUS_PAGE_WRITTEN, index);
            continue;
        }
        if (frame_done) {
            uint8_t seal[SEAL_SIZE];
            uint8_t verdict;
            frame_done = 0;
            flash_read(seal,
                       (uint16_t)(check.start + (check.page_count - 1u) * PAGE_SIZE + SEAL_OFFSET),
                       SEAL_SIZE);
            (void)record_kind();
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
                kind = BOOT_STATE_PENDING;
                led_play_again(&led);
                report(STATUS_PLAY_AGAIN, 0);
            }
            continue;
        }
        /* A new frame's header: its check begins only once the last frame's pages and
         * verdict are done, since the next header can follow a frame's end within a few
         * milliseconds, before its last page is written. */
        if (frame_started) {
            uint16_t start;
            uint16_t pages;
            /* The header's fields from the receiver, together (its current page may have
             * moved on); the check's CRC with interrupts on, since a capture held back
             * for long would lose an edge. */
            cli();
            frame_started = 0;
            pages = rx.page_count;
            start = (uint16_t)(rx.address - rx.page * PAGE_SIZE);
            sei();
            verify_begin(&check, start, pages);
        }
        cli();
        /* A header accepted (frame_started) always wins: the main loop starts its check
         * on its next round. */
        if (kind == BOOT_STATE_WHOLE && !frame_started && !signal_held && now >= START_WAIT) {
            start_application();
        }
        /* No edge for two overflows: the receiver learns that the signal stopped. Done
         * here, so that the overflow interrupt calls nothing and stays short. */
        if (overflows_quiet == 2) {
            overflows_quiet = 3;
            receiver_idle(&rx, 0xFFFF);
        }
        /* Sleep until the next interrupt, unless one has just left work to do. */
        if (page_data == 0 && !frame_done && !frame_started) {
            sleep_enable();
            sei();
            sleep_cpu();
            sleep_disable();
        }
        sei();
    }
}
