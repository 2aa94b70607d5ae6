#include "board.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <avr_acomp.h>
#include <avr_eeprom.h>
#include <avr_flash.h>
#include <avr_ioport.h>
#include <sim_avr.h>
#include <sim_cycle_timers.h>
#include <sim_interrupts.h>
#include <sim_io.h>
#include <sim_irq.h>

#include "pin_activity.hpp"
#include "status_port.h"
#include "uart_capture.hpp"

namespace {

// SPMCSR and its bits (the same data-space address and bit numbers on both chips; the
// ATmega328P's RWWSRE and RWWSB only).
constexpr avr_io_addr_t SPMCSR_ADDRESS = 0x57;
constexpr std::uint8_t SPMEN = 1 << 0;
constexpr std::uint8_t PGERS = 1 << 1;
constexpr std::uint8_t PGWRT = 1 << 2;
constexpr std::uint8_t RWWSRE = 1 << 4;
constexpr std::uint8_t RWWSB = 1 << 6;
// A page erase or write takes the chip's page_operation_seconds; simavr does either at
// once. On the ATmega328P the busy flags are held for that time while the boot section
// runs on; on the ATtiny85 the CPU is halted for it (board_run_until), as the datasheet
// says of every page erase and write by SPM there.
// MCUCR's IVSEL moves the interrupt vectors to the boot section's start. simavr 1.6 does
// not know it and always jumps to the vectors at 0; board_run_until moves such a jump.
constexpr avr_io_addr_t MCUCR_ADDRESS = 0x55;
constexpr std::uint8_t IVSEL = 1 << 1;
constexpr std::uint32_t VECTOR_BYTES = 4;
constexpr std::uint32_t VECTOR_TABLE_END = 26 * VECTOR_BYTES;
// MCUSR and its reset flags. On the chip the flags stay set across resets until written
// 0 (a power-on clears all but PORF); simavr clears the register at every reset, so
// devicesim keeps it. While WDRF is set the watchdog is on at its shortest timeout,
// whatever WDTCSR says (WDE follows WDRF). The ATtiny85 has them at the same address
// and bits; its watchdog register is WDTCR.
constexpr avr_io_addr_t MCUSR_ADDRESS = 0x54;
constexpr std::uint8_t PORF = 1 << 0;
constexpr std::uint8_t EXTRF = 1 << 1;
constexpr std::uint8_t BORF = 1 << 2;
constexpr std::uint8_t WDRF = 1 << 3;
constexpr std::uint8_t WDE = 1 << 3;

// The SPM observer: an I/O module ahead of simavr's flash module that sees every SPM
// instruction (avr_ioctl asks the modules in turn until one answers) and lets it through.
// It also sees every reset (simavr resets its I/O modules in turn): a reset that simavr
// makes by itself is the watchdog's. It keeps simavr's own handler of writes to TIFR1,
// which devicesim's wraps (on_tifr1).
struct spm_watch {
    avr_io_t io;
    board* b;
    void (*tifr1_write)(avr_t*, avr_io_addr_t, std::uint8_t, void*);
    void* tifr1_param;
};

// Writes to TIFR1. On the chip a flag is cleared by writing 1 to it and the others stay;
// simavr 1.6 clears every pending Timer1 flag on any write. The bootloader's capture
// interrupt clears ICF1 alone, and with simavr's behaviour an overflow that came during
// it, or that waits behind it (the capture has the higher priority), would be lost, so
// the flags written 0 are raised again and their interrupts follow as on the chip.
constexpr avr_io_addr_t TIFR1_ADDRESS = 0x36;

void on_tifr1(avr_t* avr, avr_io_addr_t address, std::uint8_t value, void* param) {
    const spm_watch& watch = *static_cast<spm_watch*>(param);
    const auto kept = static_cast<std::uint8_t>(avr->data[address] & ~value);
    watch.tifr1_write(avr, address, value, watch.tifr1_param);
    for (avr_int_vector_t* vector : avr->interrupts.vector) {
        if (vector != nullptr && vector->raised.reg == TIFR1_ADDRESS && (kept & (1U << vector->raised.bit)) != 0) {
            avr_raise_interrupt(avr, vector);
        }
    }
}

void on_reset(avr_io_t* io) {
    reinterpret_cast<spm_watch*>(io)->b->reset_seen = true;
}

// Writes to MCUSR: a flag is cleared by writing 0 to it and never set by writing 1.
void on_mcusr(avr_t* avr, avr_io_addr_t address, std::uint8_t value, void* param) {
    board& b = *static_cast<board*>(param);
    b.mcusr = static_cast<std::uint8_t>(b.mcusr & value);
    avr->data[address] = b.mcusr;
}

std::uint64_t absolute_cycle(const board& b) {
    return b.cycle_base + b.avr->cycle;
}

avr_cycle_count_t local_cycle(const board& b, std::uint64_t absolute) {
    return absolute > b.cycle_base ? absolute - b.cycle_base : 0;
}

// The comparator's inputs in millivolts: AIN0 a step past AIN1 (at the bias) on the side
// the front end model says; the model has decided the output, offset and noise included.
std::uint32_t ain0_millivolts(bool high) {
    constexpr std::uint32_t step = 2;
    return high ? BIAS_MILLIVOLTS + step : BIAS_MILLIVOLTS - step;
}

avr_irq_t* comparator_irq(avr_t* avr, int which) {
    return avr_io_getirq(avr, AVR_IOCTL_ACOMP_GETIRQ, which);
}

// simavr's comparator takes one cycle from an input change to its output (it checks the
// inputs in a cycle timer one cycle later), so the input is changed one cycle early and
// the output, with the timer's input capture behind it, changes at the crossing's cycle.
avr_cycle_count_t apply_input(avr_t* avr, avr_cycle_count_t, void* param) {
    board& b = *static_cast<board*>(param);
    const std::uint64_t now = absolute_cycle(b);
    while (!b.pending.empty() && b.pending.front().cycle <= now + 1) {
        avr_raise_irq(comparator_irq(avr, ACOMP_IRQ_AIN0), ain0_millivolts(b.pending.front().high));
        b.pending.pop_front();
    }
    if (b.pending.empty()) {
        b.input_armed = false;
        return 0;
    }
    return local_cycle(b, b.pending.front().cycle - 1);
}

void arm_input(board& b) {
    if (b.input_armed || b.pending.empty()) {
        return;
    }
    const std::uint64_t now = absolute_cycle(b);
    const std::uint64_t cycle = b.pending.front().cycle;
    const std::uint64_t due = cycle > 0 ? cycle - 1 : 0;
    avr_cycle_timer_register(b.avr, due > now ? due - now : 0, apply_input, &b);
    b.input_armed = true;
}

void on_status(avr_t* avr, avr_io_addr_t address, std::uint8_t value, void* param) {
    board& b = *static_cast<board*>(param);
    avr->data[address] = value;
    b.events.push_back({board_seconds(b), value, avr->data[b.chip->status_page_address]});
    if (value == STATUS_APP_START) {
        b.app_start_seen = true;
    }
}

void on_led(avr_irq_t*, std::uint32_t value, void* param) {
    board& b = *static_cast<board*>(param);
    const bool on = value != 0;
    if (on != b.led_on) {
        b.led_on = on;
        b.led.push_back({board_seconds(b), on});
    }
}

// The end of a page erase or write: the flash is free again.
avr_cycle_count_t end_busy(avr_t* avr, avr_cycle_count_t, void* param) {
    board& b = *static_cast<board*>(param);
    avr->data[SPMCSR_ADDRESS] = static_cast<std::uint8_t>(avr->data[SPMCSR_ADDRESS] & ~SPMEN);
    b.busy_until = 0;
    return 0;
}

std::uint64_t page_operation_cycles(const board& b) {
    return static_cast<std::uint64_t>(std::llround(b.chip->page_operation_seconds * b.clock));
}

// Right after the SPM instruction (simavr's flash module has carried it out and cleared
// SPMEN by then). On the ATmega328P the chip is busy with the page, and the application
// section unreadable, until end_busy; on the ATtiny85 the CPU is halted until then.
avr_cycle_count_t start_busy(avr_t* avr, avr_cycle_count_t, void* param) {
    board& b = *static_cast<board*>(param);
    // A write that --fail-write names does not program the page: it stays erased.
    flash_operation& last = b.flash_operations.back();
    if (last.write && static_cast<std::int64_t>(last.address) == b.fail_write) {
        std::memset(avr->flash + last.address, 0xFF, b.chip->spm_page);
        last.failed = true;
    }
    // SPMEN reads set until the operation ends (end_busy clears it), and on the
    // ATmega328P RWWSB shows the section busy.
    avr->data[SPMCSR_ADDRESS] = static_cast<std::uint8_t>(avr->data[SPMCSR_ADDRESS] | SPMEN);
    if (b.chip->boot_section) {
        avr->data[SPMCSR_ADDRESS] = static_cast<std::uint8_t>(avr->data[SPMCSR_ADDRESS] | RWWSB);
    }
    avr_cycle_timer_register(avr, page_operation_cycles(b), end_busy, param);
    return 0;
}

// Self-programming on the ATtiny85, which simavr 1.6's core lacks: the datasheet's
// temporary page buffer of one page, filled a word at a time (SPMEN alone: R1:R0 at
// Z's word within the page) and cleared by CTPB or after a page write; a page erase sets
// the page of Z to 0xFF; a page write programs it from the buffer, which (as flash cells
// only go from 1 to 0 without an erase) leaves the AND of the two. Returns whether the
// instruction was an erase or a write.
constexpr std::uint8_t CTPB = 1 << 4;

bool tiny_spm(board& b, std::uint8_t command, std::uint32_t z) {
    avr_t* avr = b.avr;
    const std::uint32_t page_size = b.chip->spm_page;
    if (b.spm_buffer.size() != page_size / 2) {
        b.spm_buffer.assign(page_size / 2, 0xFFFF);
    }
    if ((command & SPMEN) == 0) {
        return false;
    }
    const std::uint32_t page = (z % b.chip->flash_size) & ~(page_size - 1);
    if ((command & PGERS) != 0) {
        std::memset(avr->flash + page, 0xFF, page_size);
        return true;
    }
    if ((command & PGWRT) != 0) {
        for (std::uint32_t i = 0; i < page_size / 2; ++i) {
            avr->flash[page + 2 * i] = static_cast<std::uint8_t>(avr->flash[page + 2 * i] & b.spm_buffer[i]);
            avr->flash[page + 2 * i + 1] =
                static_cast<std::uint8_t>(avr->flash[page + 2 * i + 1] & (b.spm_buffer[i] >> 8));
        }
        b.spm_buffer.assign(page_size / 2, 0xFFFF);
        return true;
    }
    if ((command & CTPB) != 0) {
        b.spm_buffer.assign(page_size / 2, 0xFFFF);
    } else if ((command & 0x08) == 0) { // not RFLB: a word into the buffer
        b.spm_buffer[(z % page_size) / 2] = static_cast<std::uint16_t>(avr->data[0] | avr->data[1] << 8);
    }
    avr->data[SPMCSR_ADDRESS] = static_cast<std::uint8_t>(command & ~(SPMEN | CTPB));
    return false;
}

int on_spm(avr_io_t* io, std::uint32_t control, void*) {
    if (control != AVR_IOCTL_FLASH_SPM) {
        return -1;
    }
    board& b = *reinterpret_cast<spm_watch*>(io)->b;
    avr_t* avr = b.avr;
    const std::uint8_t command = avr->data[SPMCSR_ADDRESS];
    const std::uint32_t z = static_cast<std::uint32_t>(avr->data[30] | avr->data[31] << 8);
    if (!b.chip->boot_section && !tiny_spm(b, command, z)) {
        return 0;
    }
    if ((command & SPMEN) != 0 && (command & (PGERS | PGWRT)) != 0) {
        const std::uint32_t page = z & ~(b.chip->spm_page - 1);
        b.flash_operations.push_back({board_seconds(b), (command & PGWRT) != 0, page, false});
        b.busy_until = absolute_cycle(b) + page_operation_cycles(b);
        b.busy_address = page;
        if (!b.chip->boot_section) {
            b.halt_until = b.busy_until;
        }
        avr_cycle_timer_register(avr, 0, start_busy, &b);
    } else if (b.chip->boot_section && (command & SPMEN) != 0 && (command & RWWSRE) != 0 && b.busy_until == 0) {
        avr->data[SPMCSR_ADDRESS] = static_cast<std::uint8_t>(command & ~RWWSB);
    }
    // On the ATmega328P simavr's flash module carries it out.
    return b.chip->boot_section ? -1 : 0;
}

// Marks the end of a stretch of simulated time, so that a sleeping CPU (which simavr
// advances straight to the next cycle timer) does not pass it before the comparator
// changes that follow it are queued. When a SLEEP instruction ends on the horizon's cycle,
// simavr fires the horizon and then, in the same step, advances the CPU to the next timer:
// past the changes of the next block, which then come thousands of cycles late. So the
// horizon fires once more a cycle later, which holds that sleep to the horizon; the next
// stretch's horizon replaces it before it fires.
avr_cycle_count_t horizon(avr_t* avr, avr_cycle_count_t, void*) {
    return avr->cycle + 1;
}

// simavr sleeps in real time while the simulated CPU sleeps; here time only simulates.
void no_sleep(avr_t*, avr_cycle_count_t) {
}

// After any reset (simavr has cleared the I/O registers and every cycle timer): the
// record, the page that a reset cut off, MCUSR as the chip keeps it, the watchdog that
// WDRF keeps on, and the comparator's changes still to come.
void after_reset(board& b, reset_cause cause, double seconds, std::uint64_t absolute_before) {
    avr_t* avr = b.avr;
    b.reset_seen = false;
    if (b.busy_until != 0 && b.busy_until > absolute_before) {
        std::memset(avr->flash + b.busy_address, 0xFF, b.chip->spm_page);
        for (auto it = b.flash_operations.rbegin(); it != b.flash_operations.rend(); ++it) {
            if (it->address == b.busy_address) {
                it->interrupted = true;
                break;
            }
        }
    }
    b.busy_until = 0;
    b.halt_until = 0;
    b.spm_buffer.clear(); // a reset clears the temporary page buffer
    // simavr restarts its cycle count at a reset; the time goes on.
    if (b.cycle_base + avr->cycle < absolute_before) {
        b.cycle_base = absolute_before - avr->cycle;
    }
    switch (cause) {
    case reset_cause::power_on:
        b.mcusr = PORF;
        break;
    case reset_cause::external:
        b.mcusr |= EXTRF;
        break;
    case reset_cause::brown_out:
        b.mcusr |= BORF;
        break;
    case reset_cause::watchdog:
        b.mcusr |= WDRF;
        break;
    }
    avr->data[MCUSR_ADDRESS] = b.mcusr;
    if ((b.mcusr & WDRF) != 0 && cause != reset_cause::watchdog) {
        // simavr restarts the watchdog only after its own reset: WDE set through
        // WDTCSR's write handler starts it at the shortest timeout (WDP 0).
        const avr_io_addr_t watchdog = b.chip->watchdog_address;
        const auto& handler = avr->io[AVR_DATA_TO_IO(watchdog)].w;
        if (handler.c != nullptr) {
            handler.c(avr, watchdog, WDE, handler.param);
        }
    }
    b.input_armed = false;
    arm_input(b);
    b.resets.push_back({seconds, cause, b.app_started});
    if (b.app_started) {
        b.app_last_reset_seconds = seconds;
    }
    b.app_start_seen = false;
    b.app_started = false;
    if (b.led_on) {
        b.led_on = false;
        b.led.push_back({seconds, false});
    }
}

} // namespace

const char* reset_cause_name(reset_cause cause) {
    switch (cause) {
    case reset_cause::power_on:
        return "power-on";
    case reset_cause::external:
        return "external";
    case reset_cause::brown_out:
        return "brown-out";
    case reset_cause::watchdog:
        break;
    }
    return "watchdog";
}

double board_seconds(const board& b) {
    return static_cast<double>(absolute_cycle(b)) / b.clock;
}

bool board_open(board& b, const bootloader_image& bootloader, std::uint32_t clock,
                const std::vector<std::uint8_t>& application, const std::vector<std::uint8_t>& eeprom_contents) {
    b.chip = bootloader.chip;
    const chip_model& chip = *b.chip;
    b.avr = avr_make_mcu_by_name(chip.simavr_name);
    if (b.avr == nullptr) {
        std::fprintf(stderr, "devicesim: simavr has no %s\n", chip.name);
        return false;
    }
    avr_t* avr = b.avr;
    avr_init(avr);
    avr->log = LOG_ERROR;
    avr->frequency = clock;
    avr->sleep = no_sleep;
    b.clock = clock;
    b.boot_start = bootloader.boot_start;

    // Flash: erased, the application (if any) below the bootloader, the bootloader there.
    std::memset(avr->flash, 0xFF, avr->flashend + 1);
    std::vector<std::uint8_t> flash = bootloader.flash;
    for (std::size_t i = 0; i < application.size() && i < bootloader.boot_start; ++i) {
        flash[i] = application[i];
    }
    avr_loadcode(avr, flash.data(), static_cast<std::uint32_t>(flash.size()), 0);
    avr->codeend = avr->flashend;

    // EEPROM: erased, or as given.
    std::vector<std::uint8_t> eeprom(avr->e2end + 1, 0xFF);
    std::copy_n(eeprom_contents.begin(), std::min(eeprom_contents.size(), eeprom.size()), eeprom.begin());
    avr_eeprom_desc_t desc{eeprom.data(), 0, static_cast<std::uint32_t>(eeprom.size())};
    avr_ioctl(avr, AVR_IOCTL_EEPROM_SET, &desc);

    // The comparator's inputs: AIN1 at the bias, AIN0 at rest below it.
    if (comparator_irq(avr, ACOMP_IRQ_AIN0) == nullptr) {
        std::fprintf(stderr, "devicesim: simavr's %s has no analog comparator\n", chip.name);
        return false;
    }
    avr_raise_irq(comparator_irq(avr, ACOMP_IRQ_AIN1), BIAS_MILLIVOLTS);
    avr_raise_irq(comparator_irq(avr, ACOMP_IRQ_AIN0), ain0_millivolts(false));

    avr_register_io_write(avr, chip.status_code_address, on_status, &b);
    const auto led_port = static_cast<std::uint32_t>(AVR_IOCTL_IOPORT_GETIRQ(chip.led_port));
    avr_irq_register_notify(avr_io_getirq(avr, led_port, chip.led_bit), on_led, &b);
    auto* watch = new spm_watch{};
    watch->io.kind = "spm watch";
    watch->io.ioctl = on_spm;
    watch->io.reset = on_reset;
    watch->b = &b;
    avr_register_io(avr, &watch->io);
    b.watch = watch;
    if (chip.input_capture) {
        auto& tifr1 = avr->io[AVR_DATA_TO_IO(TIFR1_ADDRESS)].w;
        if (tifr1.c == nullptr) {
            std::fprintf(stderr, "devicesim: simavr's ATmega328P has no Timer1 flag register\n");
            return false;
        }
        watch->tifr1_write = tifr1.c;
        watch->tifr1_param = tifr1.param;
        tifr1.c = on_tifr1;
        tifr1.param = watch;
    }
    if (chip.uart) {
        uart_capture(avr, b.uart);
    }
    watch_pins(b);

    // On the ATmega328P BOOTRST is programmed: the reset vector is the boot section's
    // start. The ATtiny85 always starts at 0, whose word jumps to the bootloader.
    avr->reset_pc = chip.boot_section ? bootloader.boot_start : 0;
    avr_reset(avr);
    b.cycle_base = 0;
    b.reset_seen = false;
    b.mcusr = PORF;
    avr->data[MCUSR_ADDRESS] = b.mcusr;
    avr_register_io_write(avr, MCUSR_ADDRESS, on_mcusr, &b);
    return true;
}

void board_close(board& b) {
    if (b.avr != nullptr) {
        avr_terminate(b.avr);
        std::free(b.avr); // simavr allocates the chip with malloc and leaves it to us
        b.avr = nullptr;
        delete static_cast<spm_watch*>(b.watch);
        b.watch = nullptr;
    }
}

void board_input(board& b, const std::vector<crossing>& changes) {
    for (const crossing& c : changes) {
        const double cycles = std::max(0.0, c.seconds) * b.clock;
        b.pending.push_back({static_cast<std::uint64_t>(std::llround(cycles)), c.high});
    }
    arm_input(b);
}

void board_run_until(board& b, double seconds) {
    const auto end = static_cast<std::uint64_t>(std::llround(seconds * b.clock));
    avr_t* avr = b.avr;
    if (absolute_cycle(b) < end) {
        avr_cycle_timer_register(avr, end - absolute_cycle(b), horizon, &b);
    }
    while (!b.stopped && absolute_cycle(b) < end) {
        const std::uint64_t before = absolute_cycle(b);
        if (b.halt_until > before) {
            // The CPU halted by a page erase or write: the peripherals and their cycle
            // timers run on (the comparator's changes, the timers, the watchdog), no
            // instruction executes and no interrupt is taken until the halt ends.
            const avr_cycle_count_t next = avr_cycle_timer_process(avr);
            const std::uint64_t left = std::min(b.halt_until, end) - before;
            avr->cycle += std::max<avr_cycle_count_t>(1, std::min<avr_cycle_count_t>(next, left));
            if (b.reset_seen) {
                after_reset(b, reset_cause::watchdog, static_cast<double>(before) / b.clock, before);
                if (absolute_cycle(b) < end) {
                    avr_cycle_timer_register(avr, end - absolute_cycle(b), horizon, &b);
                }
            }
            continue;
        }
        const int state = avr_run(avr);
        if (b.reset_seen) {
            // Only the watchdog makes simavr reset the chip by itself.
            after_reset(b, reset_cause::watchdog, static_cast<double>(before) / b.clock, before);
            if (absolute_cycle(b) < end) {
                avr_cycle_timer_register(avr, end - absolute_cycle(b), horizon, &b);
            }
            continue;
        }
        // An interrupt just taken (I cleared, the PC at a vector other than reset) while
        // IVSEL is set goes to the boot section's vector table.
        if (b.chip->boot_section && (avr->data[MCUCR_ADDRESS] & IVSEL) != 0 && avr->pc >= VECTOR_BYTES && avr->pc < VECTOR_TABLE_END &&
            avr->pc % VECTOR_BYTES == 0 && avr->sreg[S_I] == 0) {
            avr->pc += b.boot_start;
        }
        if (b.app_start_seen && !b.app_started && avr->pc < b.boot_start) {
            b.app_started = true;
            b.app_start_seen = false;
            b.app_start_seconds = board_seconds(b);
            b.app_reset_cause = avr->data[b.chip->reset_cause_address];
            ++b.app_starts;
        }
        if (state == cpu_Done || state == cpu_Crashed) {
            b.stopped = true;
            b.stop_seconds = board_seconds(b);
            char reason[96];
            std::snprintf(reason, sizeof reason, "%s at PC 0x%04x",
                          state == cpu_Done ? "the CPU went to sleep with interrupts off" : "the CPU crashed",
                          static_cast<unsigned>(avr->pc));
            b.stop_reason = reason;
        }
    }
}

void board_reset(board& b, reset_cause cause) {
    const double now = board_seconds(b);
    const std::uint64_t before = absolute_cycle(b);
    avr_reset(b.avr);
    after_reset(b, cause, now, before);
}

std::vector<std::uint8_t> board_flash(const board& b) {
    return {b.avr->flash, b.avr->flash + b.chip->flash_size};
}

std::vector<std::uint8_t> board_eeprom(board& b) {
    std::vector<std::uint8_t> eeprom(b.chip->eeprom_size, 0xFF);
    avr_eeprom_desc_t desc{eeprom.data(), 0, static_cast<std::uint32_t>(eeprom.size())};
    avr_ioctl(b.avr, AVR_IOCTL_EEPROM_GET, &desc);
    return eeprom;
}
