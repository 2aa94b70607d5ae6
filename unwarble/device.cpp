#include "device.hpp"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "expectation.hpp"
#include "front_end.hpp"
#include "receiver.h"
#include "report_format.hpp"
#include "status_names.hpp"
#include "verified_start.h"

namespace {

// The receiver and what it did, as the bootloader acts on it: the pages written into a
// model of the application's flash (erased at first) and the record after it, and the
// verified start's decision at each frame's end.
struct board {
    receiver rx{};
    device_result* out;
    const expectation* e;
    double seconds = 0; // of the run being told
    std::vector<std::uint8_t> flash = std::vector<std::uint8_t>(BOOT_STATE_ADDRESS + PAGE_SIZE, 0xFF);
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
        }
        for (std::uint8_t k = 0; k < verify_covered(&check, index); ++k) {
            check.crc = seal_crc_byte(check.crc, page[k]);
        }
    }

    // The frame's end: started, seal wrong, or written and waiting for the same sound.
    void decide() {
        device_result& o = *out;
        const std::size_t last = check.start + (check.page_count - 1U) * std::size_t{PAGE_SIZE};
        std::uint8_t* record = flash.data() + BOOT_STATE_ADDRESS;
        o.seal = seal_marked(flash.data() + last + SEAL_OFFSET) != 0;
        switch (verify_verdict(&check, flash.data() + last + SEAL_OFFSET, record)) {
        case START_VERIFIED:
            o.started = true;
            o.play_again = false;
            return;
        case START_SEAL_WRONG:
            o.failure = STATUS_FAIL_SEAL;
            o.failure_page = static_cast<std::uint16_t>(check.page_count - 1U);
            o.failure_seconds = seconds;
            o.play_again = false;
            return;
        default:
            std::memset(record, 0xFF, PAGE_SIZE);
            boot_record_make(record, BOOT_STATE_PENDING, &check);
            o.play_again = true;
            o.failure = 0;
            ++o.plays_written;
            return;
        }
    }

    // A page as written against the expected frame's page at that address.
    void compare(std::uint16_t address, const std::uint8_t* data) {
        if (e == nullptr || e->frame.size() < FRAME_HEADER_SIZE) {
            return;
        }
        out->compared = true;
        std::uint16_t start = 0;
        std::uint16_t pages = 0;
        frame_header_read(e->frame.data(), &start, &pages);
        const std::uint32_t first = start;
        const std::uint32_t count = pages;
        const std::size_t index = (address - first) / PAGE_SIZE;
        const bool inside = address >= first && index < count;
        const std::size_t at = FRAME_HEADER_SIZE + index * PAGE_RECORD_SIZE;
        if (!inside || at + PAGE_SIZE > e->frame.size() || std::memcmp(e->frame.data() + at, data, PAGE_SIZE) != 0) {
            if (!out->first_wrong) {
                out->first_wrong = address;
            }
        }
    }
};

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

bool device_hears(recording& rec, int channel, const device_options& o, const expectation& e, device_result& out) {
    out = device_result{};
    out.chip = o.chip;
    out.clock = o.clock;
    out.offset_millivolts = o.offset_millivolts;
    out.channel = channel;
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
