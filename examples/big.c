/* A larger application for the tests: a 16 KiB table in flash that it checks at start,
 * then the blink of blink.c. With every byte of the table right the LED (PB5) toggles
 * every 500 ms; with any byte wrong it stays on. */
#include <avr/io.h>
#include <avr/pgmspace.h>
#include <stdint.h>
#include <util/delay.h>

/* Byte i of the table: no short period, so a page written in the wrong place shows. */
#define ENTRY(i) ((uint8_t)(((i)*151U + ((i) >> 8) * 7U + 13U) & 0xFFU))
#define E4(i) ENTRY(i), ENTRY((i) + 1), ENTRY((i) + 2), ENTRY((i) + 3)
#define E16(i) E4(i), E4((i) + 4), E4((i) + 8), E4((i) + 12)
#define E64(i) E16(i), E16((i) + 16), E16((i) + 32), E16((i) + 48)
#define E256(i) E64(i), E64((i) + 64), E64((i) + 128), E64((i) + 192)
#define E1024(i) E256(i), E256((i) + 256), E256((i) + 512), E256((i) + 768)
#define E4096(i) E1024(i), E1024((i) + 1024), E1024((i) + 2048), E1024((i) + 3072)
#define TABLE_SIZE 16384U

const uint8_t table[TABLE_SIZE] PROGMEM = {E4096(0U), E4096(4096U), E4096(8192U), E4096(12288U)};

static uint8_t table_is_whole(void) {
    uint16_t i;
    for (i = 0; i < TABLE_SIZE; ++i) {
        if (pgm_read_byte(&table[i]) != ENTRY(i)) {
            return 0;
        }
    }
    return 1;
}

int main(void) {
    DDRB = _BV(DDB5);
    if (!table_is_whole()) {
        PORTB = _BV(PORTB5);
        for (;;) {
        }
    }
    for (;;) {
        _delay_ms(500);
        PINB = _BV(PINB5);
    }
}
