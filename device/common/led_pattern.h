/* The bootloaders' LED patterns, one definition for every chip: listening, receiving,
 * each failure as a count of flashes, and "play it again". The pattern is stepped once
 * every 65536 CPU clocks (4.1 ms at 16 MHz, 8.2 ms at 8 MHz): a step lasts `unit` of
 * those, the pattern `period` steps; the LED is on in the steps below `limit` that have
 * no bit of `mask` set. A pattern with a mask answers the last sound, and the next
 * signal replaces it.
 *
 * Plain C99, header only (F_CPU must be defined), for avr-gcc.
 */
#ifndef LED_PATTERN_H
#define LED_PATTERN_H

#include <stdint.h>

/* Pattern steps of 65536 clocks in `ms` milliseconds, rounded. */
#define LED_STEPS(ms) ((uint16_t)(((uint32_t)(ms) * (F_CPU / 1000UL) + 32768UL) / 65536UL))

struct led_pattern {
    uint8_t unit;
    uint8_t period;
    uint8_t limit;
    uint8_t mask;
    uint8_t sub;
    uint8_t step;
};

/* Not inlined: each pattern below is then a few loads and a call, which keeps the
 * bootloaders small. */
__attribute__((noinline)) static void led_set(struct led_pattern* led, uint8_t unit, uint8_t period, uint8_t limit,
                                              uint8_t mask) {
    led->unit = unit;
    led->period = period;
    led->limit = limit;
    led->mask = mask;
    led->sub = 0;
    led->step = 0;
}

/* Listening: on for 50 ms every 1000 ms. */
static inline void led_listening(struct led_pattern* led) {
    led_set(led, (uint8_t)LED_STEPS(50), 20, 1, 0);
}

/* Receiving: on steadily. */
static inline void led_receiving(struct led_pattern* led) {
    led_set(led, 1, 1, 1, 0);
}

/* A failure: `flashes` times 150 ms on and 150 ms off, then 1050 ms off. It starts with
 * the pause, so that a steady light before it (receiving) does not swallow its first
 * flash. Stored field by field, not through led_set: a call from here made the capture
 * interrupt's failure path longer. */
__attribute__((noinline)) static void led_failure(struct led_pattern* led, uint8_t flashes) {
    const uint8_t on_steps = (uint8_t)(2 * flashes);
    led->unit = (uint8_t)LED_STEPS(150);
    led->period = (uint8_t)(on_steps + 7);
    led->limit = on_steps;
    led->mask = 1;
    led->sub = 0;
    led->step = on_steps;
}

/* Play it again: on for 750 ms, off for 250 ms, over and over (the mask's bit is clear
 * in all four steps; it only tells that the pattern answers the last sound). */
static inline void led_play_again(struct led_pattern* led) {
    led_set(led, (uint8_t)LED_STEPS(250), 4, 3, 4);
}

/* One step of 65536 clocks; returns whether the LED is on. */
static inline uint8_t led_step(struct led_pattern* led) {
    if (++led->sub >= led->unit) {
        led->sub = 0;
        if (++led->step >= led->period) {
            led->step = 0;
        }
    }
    /* Tested one at a time: as one boolean expression avr-gcc computes it in 16 bits. */
    if (led->step >= led->limit || (led->step & led->mask) != 0) {
        return 0;
    }
    return 1;
}

#endif
