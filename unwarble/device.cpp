#include "device.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <set>

#include "expectation.hpp"
#include "front_end.hpp"
#include "../device/attiny85/layout.h"
#include "receiver.h"
#include "report_format.hpp"
#include "status_names.hpp"
#include "verified_start.h"

namespace {

// A page as written against the expected frame's page at that address: the first that
// differs (or lies outside the frame) is kept in `out`.
void compare_page(device_result& out, const expectation* e, std::uint16_t address, const std::uint8_t* data) {
    if (e == nullptr || e->frame.size() < FRAME_HEADER_SIZE) {
        return;
    }
    out.compared = true;
    std::uint16_t start = 0;
    std::uint16_t pages = 0;
    frame_header_read(e->frame.data(), &start, &pages);
    const std::size_t index = (address - std::uint32_t{start}) / PAGE_SIZE;
    const bool inside = address >= start && index < pages;
    const std::size_t at = FRAME_HEADER_SIZE + index * PAGE_RECORD_SIZE;
    if (!inside || at + PAGE_SIZE > e->frame.size() || std::memcmp(e->frame.data() + at, data, PAGE_SIZE) != 0) {
        if (!out.first_wrong) {
            out.first_wrong = address;
        }
    }
}

// The verified start's decision at a frame's end, on a board's model of its flash and its
// record (`record_size` bytes at `record`): started, seal wrong, or written and waiting
// for the same sound (true).
bool frame_verdict(device_result& o, const expectation* e, verify_state& check, std::vector<std::uint8_t>& flash,
                   std::size_t record_address, std::size_t record_size, double seconds,
                   const std::set<std::uint16_t>& written) {
    const std::size_t last = check.start + (check.page_count - 1U) * std::size_t{PAGE_SIZE};
    std::uint8_t* record = flash.data() + record_address;
    o.seal = seal_marked(flash.data() + last + SEAL_OFFSET) != 0;
    switch (verify_verdict(&check, flash.data() + last + SEAL_OFFSET, record)) {
    case START_VERIFIED:
        o.started = true;
        o.play_again = false;
        // What the application area holds now: a page a later play wrote again counts as
        // it is, not as it first arrived.
        o.first_wrong.reset();
        for (const std::uint16_t address : written) {
            compare_page(o, e, address, flash.data() + address);
        }
        return false;
    case START_SEAL_WRONG:
        o.failure = STATUS_FAIL_SEAL;
        o.failure_page = static_cast<std::uint16_t>(check.page_count - 1U);
        o.failure_seconds = seconds;
        o.play_again = false;
        return false;
    default:
        std::memset(record, 0xFF, record_size);
        boot_record_make(record, BOOT_STATE_PENDING, &check);
        o.play_again = true;
        o.failure = 0;
        ++o.plays_written;
        return true;
    }
}

// The receiver and what it did, as the bootloader acts on it: the pages written into a
// model of the application's flash (erased at first) and the record after it, and the
// verified start's decision at each frame's end.
struct board {
    receiver rx{};
    device_result* out;
    const expectation* e;
    double seconds = 0; // of the run being told
    std::vector<std::uint8_t> flash = std::vector<std::uint8_t>(BOOT_STATE_ADDRESS + PAGE_SIZE, 0xFF);
    std::set<std::uint16_t> written; // pages the board wrote, in any play
    verify_state check{};

    static void on_event(receiver* r, std::uint8_t code) {
        auto* const self = reinterpret_cast<board*>(r);
        device_result& o = *self->out;
        if (o.started) {
            return; // the application runs: the bootloader listens no more
        }
        switch (code) {
        case RECEIVER_SYNC:
            o.sync = true;
            return;
        case RECEIVER_FRAME_START:
            o.frame = true;
            o.start = r->address;
            o.pages = r->page_count;
            verify_begin(&self->check, r->address, r->page_count);
            return;
        case RECEIVER_PAGE:
            ++o.written;
            self->compare(r->address, receiver_data(r));
            self->write(r->address, static_cast<std::uint16_t>(r->page), receiver_data(r));
            return;
        case RECEIVER_DONE:
            self->decide();
            return;
        default:
            o.failure = code;
            o.failure_page = r->page;
            o.failure_seconds = self->seconds;
            o.play_again = false;
            return;
        }
    }

    // The bootloader's writing: a page that differs from flash erases the record first.
    void write(std::uint16_t address, std::uint16_t index, const std::uint8_t* data) {
        std::uint8_t* page = flash.data() + address;
        if (std::memcmp(page, data, PAGE_SIZE) != 0) {
            check.differs = 1;
            std::memset(flash.data() + BOOT_STATE_ADDRESS, 0xFF, PAGE_SIZE);
            std::memcpy(page, data, PAGE_SIZE);
            written.insert(address);
        }
        for (std::uint8_t k = 0; k < verify_covered(&check, index); ++k) {
            check.crc = seal_crc_byte(check.crc, page[k]);
        }
    }

    // The frame's end: started, seal wrong, or written and waiting for the same sound.
    void decide() {
        frame_verdict(*out, e, check, flash, BOOT_STATE_ADDRESS, PAGE_SIZE, seconds, written);
    }

    void compare(std::uint16_t address, const std::uint8_t* data) {
        compare_page(*out, e, address, data);
    }
};

// The ATtiny85's bootloader (device/attiny85/bootloader.c) as its decisions go: pages are
// compared with flash as they arrive; a differing page waits in the receiver's buffer,
// which holds it until the page after next begins, and the frame's last two may wait for
// its end; a page that would be overwritten makes the board write what waits and let the
// rest of the play go (the same sound again). The edges come from the comparator's
// interrupt reading Timer0 (an eighth of the CPU clock) as the simulated chip has it: 45
// clocks after the crossing, not before the last interrupt (107 clocks) is over, and a
// toggle that comes while another waits for the interrupt is one with it. Each page
// erase or write halts the CPU for 4.5 ms, losing the edges in that time.
struct tiny_board {
    receiver rx{};
    device_result* out;
    const expectation* e;
    std::uint32_t clock = 16000000;
    double seconds = 0;
    std::vector<std::uint8_t> flash = std::vector<std::uint8_t>(TINY_RECORD_ADDRESS + TINY_SPM_PAGE, 0xFF);
    std::set<std::uint16_t> written;
    verify_state check{};
    std::uint8_t event = 0;
    std::uint16_t event_address = 0;
    std::uint16_t event_index = 0;
    const std::uint8_t* event_data = nullptr;
    struct held_page {
        std::uint16_t address;
        std::uint16_t index;
        const std::uint8_t* data;
    };
    std::vector<held_page> held;
    double halted_until = 0; // seconds: the CPU halted by page erases and writes
    bool let_go = false;     // the last play's rest let go after writing what waited

    static void on_event(receiver* r, std::uint8_t code) {
        auto* const self = reinterpret_cast<tiny_board*>(r);
        self->event = code;
        if (code == RECEIVER_PAGE) {
            self->event_address = r->address;
            self->event_index = r->page;
            self->event_data = receiver_data(r);
        }
    }

    void halt(int operations) {
        halted_until = seconds + operations * 4.5e-3;
    }

    bool differs(std::uint16_t address, const std::uint8_t* data) const {
        return std::memcmp(flash.data() + address, data, PAGE_SIZE) != 0;
    }

    // Writes the waiting pages (the record erased first) and listens for a new lead-in.
    void write_held() {
        if (held.empty()) {
            return;
        }
        int operations = 0;
        std::uint8_t* record = flash.data() + TINY_RECORD_ADDRESS;
        if (boot_record_kind(record) != 0) {
            std::memset(record, 0xFF, TINY_SPM_PAGE);
            operations += 1;
        }
        for (const held_page& h : held) {
            std::memcpy(flash.data() + h.address, h.data, PAGE_SIZE);
            written.insert(h.address);
            ++out->written;
            compare(h.address, h.data);
            operations += 4 + (h.address == 0 ? 4 : 0);
        }
        held.clear();
        receiver_restart(&rx);
        halt(operations);
    }

    void take_page() {
        device_result& o = *out;
        const bool last = event_index + 1U == check.page_count;
        const bool page_differs = differs(event_address, event_data);
        if (page_differs) {
            check.differs = 1;
            held.push_back({event_address, event_index, event_data});
        } else {
            ++o.written;
            compare(event_address, event_data);
        }
        if (!last && held.size() > (page_differs ? 1U : 0U)) {
            write_held();
            o.play_again = true;
            o.failure = 0;
            let_go = true;
        }
    }

    void decide() {
        device_result& o = *out;
        for (std::uint16_t page = 0; page < check.page_count; ++page) {
            const std::uint8_t* data = flash.data() + check.start + page * std::size_t{PAGE_SIZE};
            for (std::uint8_t k = 0; k < verify_covered(&check, page); ++k) {
                check.crc = seal_crc_byte(check.crc, data[k]);
            }
        }
        if (frame_verdict(o, e, check, flash, TINY_RECORD_ADDRESS, TINY_SPM_PAGE, seconds, written)) {
            halt(2); // the record's erase and write
        }
    }

    // What the bootloader does once the core returns.
    void handle() {
        device_result& o = *out;
        const std::uint8_t code = event;
        event = 0;
        if (code == 0 || o.started) {
            return;
        }
        switch (code) {
        case RECEIVER_SYNC:
            o.sync = true;
            return;
        case RECEIVER_FRAME_START:
            o.frame = true;
            o.start = rx.address;
            o.pages = rx.page_count;
            verify_begin(&check, rx.address, rx.page_count);
            held.clear();
            let_go = false;
            return;
        case RECEIVER_PAGE:
            if (event_address == 0 && !tiny_first_page_movable(event_data)) {
                receiver_restart(&rx);
                fail(STATUS_FAIL_RANGE, event_index);
                return;
            }
            take_page();
            return;
        case RECEIVER_DONE:
            write_held();
            decide();
            return;
        default:
            write_held();
            fail(code, rx.page);
            return;
        }
    }

    void fail(std::uint8_t code, std::uint16_t page) {
        out->failure = code;
        out->failure_page = page;
        out->failure_seconds = seconds;
        out->play_again = false;
    }

    void compare(std::uint16_t address, const std::uint8_t* data);
};

// The ATtiny85's edges: the comparator's changes as its interrupt timestamps them, in
// timer ticks, fed to the receiver with the main loop's word that the signal stopped.
struct tiny_edges {
    static constexpr std::int64_t READ_CLOCKS = 45;
    static constexpr std::int64_t INTERRUPT_CLOCKS = 107;
    static constexpr std::int64_t TICK_CLOCKS = 8;
    std::int64_t busy_until = 0;   // the last interrupt's end, in clocks
    std::int64_t waiting_at = -1;  // a toggle flagged while an interrupt runs, or -1
    std::int64_t last_tick = 0;
    bool any = false;
    bool idle_told = true;
};

// The interrupt for a toggle flagged at `flagged` (clocks).
void tiny_take(tiny_board& b, tiny_edges& t, std::int64_t flagged) {
    {
        const std::int64_t start = std::max(flagged, t.busy_until);
        const std::int64_t tick = (start + tiny_edges::READ_CLOCKS) / tiny_edges::TICK_CLOCKS;
        t.busy_until = start + tiny_edges::INTERRUPT_CLOCKS;
        b.seconds = static_cast<double>(start) / b.clock;
        if (b.seconds < b.halted_until) {
            return; // the CPU halted: the edge is lost
        }
        const std::int64_t run = tick - t.last_tick;
        if (t.any && !t.idle_told && run > 0xFFFF) {
            receiver_idle(&b.rx, 0xFFFF);
            b.handle();
        }
        if (t.any) {
            receiver_run(&b.rx, static_cast<std::uint16_t>(std::min<std::int64_t>(run, 0xFFFF)));
            b.handle();
        }
        t.any = true;
        t.idle_told = false;
        t.last_tick = tick;
    }
}

void tiny_feed(tiny_board& b, tiny_edges& t, const std::vector<crossing>& changes) {
    const auto take = [&](std::int64_t flagged) { tiny_take(b, t, flagged); };
    for (const crossing& c : changes) {
        const auto cycle = static_cast<std::int64_t>(std::llround(c.seconds * b.clock));
        if (t.waiting_at >= 0 && cycle >= t.busy_until) {
            take(t.waiting_at);
            t.waiting_at = -1;
        }
        if (cycle < t.busy_until) {
            if (t.waiting_at < 0) {
                t.waiting_at = cycle; // flagged; a second toggle meanwhile is one with it
            }
            continue;
        }
        take(cycle);
    }
}

void tiny_board::compare(std::uint16_t address, const std::uint8_t* data) {
    compare_page(*out, e, address, data);
}

void judge(device_result& o, bool with_hex) {
    if (o.started) {
        if (o.first_wrong) {
            o.reason = "the board would start wrong flash";
            o.detail = format("the page at 0x%04" PRIx32 " differs from the image", *o.first_wrong);
        } else if (!with_hex) {
            o.status = 0;
            o.reason = "ok";
            o.detail = "the board would start the application (its flash not compared: no --hex)";
        } else {
            o.status = 0;
            o.reason = "ok";
        }
        return;
    }
    if (o.play_again) {
        o.status = DEVICE_PLAY_AGAIN;
        o.reason = "written, waiting for the same sound again";
        o.detail = "an unsealed frame starts when the same sound is played again (seal it to start in one play)";
    } else if (o.failure != 0) {
        o.reason = std::string("the board refuses it: ") + device_failure_name(o.failure);
        o.detail = format("page %u of the frame, at %.3f s", static_cast<unsigned>(o.failure_page), o.failure_seconds);
    } else if (o.frame) {
        o.reason = "the board refuses it: the frame did not finish";
    } else {
        o.reason = "the board refuses it: no frame received";
    }
    if (o.first_wrong) {
        o.detail += format("%sa wrong page is left at 0x%04" PRIx32, o.detail.empty() ? "" : "; ", *o.first_wrong);
    }
}

} // namespace

const char* device_failure_name(std::uint8_t event) {
    const char* name = status_is_failure(event) ? status_name(event) : nullptr;
    return name != nullptr ? name : "unknown failure";
}

namespace {

bool attiny85_hears(recording& rec, int channel, const device_options& o, const expectation& e, device_result& out) {
    front_end_settings settings;
    settings.clock = o.clock;
    settings.offset_volts = o.offset_millivolts / 1000;
    settings.noise_canceller = false; // the ATtiny85 has no input capture and no canceller
    front_end f;
    front_end_start(f, rec.info.samplerate, settings);
    tiny_board b;
    b.out = &out;
    b.e = e.frame.empty() ? nullptr : &e;
    b.clock = o.clock;
    receiver_init(&b.rx, tiny_board::on_event, 0, TINY_APP_END);
    tiny_edges t;
    std::vector<crossing> changes;
    const auto channels = static_cast<std::size_t>(rec.info.channels);
    const bool read = read_whole(rec, [&](const float* samples, std::size_t frames) {
        front_end_feed(f, samples + (channel - 1), frames, channels, changes);
        tiny_feed(b, t, changes);
        changes.clear();
    });
    if (!read) {
        return false;
    }
    const float silence[2] = {};
    front_end_feed(f, silence, 2, 1, changes);
    tiny_feed(b, t, changes);
    if (t.waiting_at >= 0) {
        tiny_take(b, t, t.waiting_at);
    }
    // The line stays silent: the main loop tells the receiver that the signal stopped.
    if (t.any && !t.idle_told) {
        b.seconds = static_cast<double>(t.last_tick + 0x10000) * tiny_edges::TICK_CLOCKS / o.clock;
        receiver_idle(&b.rx, 0xFFFF);
        b.handle();
    }
    judge(out, e.kind == expectation_kind::hex);
    if (out.play_again && b.let_go) {
        out.detail = "more pages differ from flash than the board can hold while the sound plays: it wrote what it "
                     "held, and the same sound again writes the rest";
    }
    return true;
}

} // namespace

bool device_hears(recording& rec, int channel, const device_options& o, const expectation& e, device_result& out) {
    out = device_result{};
    out.chip = o.chip;
    out.clock = o.clock;
    out.offset_millivolts = o.offset_millivolts;
    out.channel = channel;
    out.application_end = o.chip == "attiny85" ? TINY_APP_END : APPLICATION_END;
    if (o.chip == "attiny85") {
        return attiny85_hears(rec, channel, o, e, out);
    }
    front_end_settings settings;
    settings.clock = o.clock;
    settings.offset_volts = o.offset_millivolts / 1000;
    front_end f;
    front_end_start(f, rec.info.samplerate, settings);
    capture_unit c;
    capture_start(c, o.clock);
    board b;
    b.out = &out;
    b.e = e.frame.empty() ? nullptr : &e;
    receiver_init(&b.rx, board::on_event, 0, APPLICATION_END);
    std::vector<crossing> changes;
    std::vector<capture_event> events;
    const auto channels = static_cast<std::size_t>(rec.info.channels);
    const auto tell = [&] {
        capture_feed(c, changes, events);
        for (const capture_event& event : events) {
            b.seconds = static_cast<double>(event.cycle) / o.clock;
            if (event.idle) {
                receiver_idle(&b.rx, event.ticks);
            } else {
                receiver_run(&b.rx, event.ticks);
            }
        }
        changes.clear();
        events.clear();
    };
    const bool read = read_whole(rec, [&](const float* samples, std::size_t frames) {
        front_end_feed(f, samples + (channel - 1), frames, channels, changes);
        tell();
    });
    if (!read) {
        return false;
    }
    // The line falls silent after the recording, long enough for the bootloader to see
    // that the signal stopped.
    const float silence[2] = {};
    front_end_feed(f, silence, 2, 1, changes);
    tell();
    capture_until(c, front_end_known(f) + 0.1, events);
    tell();
    judge(out, e.kind == expectation_kind::hex);
    return true;
}
