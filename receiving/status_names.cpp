/*
 * Finds a status code's name by searching one table, and tells failures by their numeric range,
 * without the table.
 */
#include "status_names.hpp"

#include <iterator>

#include "protocol.h"

namespace {

struct status_entry {
    std::uint8_t code;
    const char* name;
};

// The search compares codes, so the order of rows is free; a code without a row has no name.
constexpr status_entry STATUS_NAMES[] = {
    {STATUS_LISTENING, "listening"},
    {STATUS_FRAME_START, "frame start"},
    {STATUS_PAGE_WRITTEN, "page written"},
    {STATUS_FRAME_DONE, "frame done"},
    {STATUS_APP_START, "application start"},
    {STATUS_FAIL_CHECK, "bad check byte"},
    {STATUS_FAIL_NOT_A_BIT, "a run that is no bit"},
    {STATUS_FAIL_LOST, "signal lost"},
    {STATUS_FAIL_NOT_FRAME, "not a frame"},
    {STATUS_FAIL_RANGE, "frame outside the application area"},
    {STATUS_FAIL_WRITE, "page write failed"},
    {STATUS_FAIL_SEAL, "seal wrong"},
    {STATUS_PLAY_AGAIN, "written, waiting for the same sound again"},
};

} // namespace

const char* status_name(std::uint8_t code) {
    for (const status_entry& e : STATUS_NAMES) {
        if (e.code == code) {
            return e.name;
        }
    }
    // Callers must check for null before printing the name.
    return nullptr;
}

bool status_is_failure(std::uint8_t code) {
    // Every code numbered between these two counts as a failure, named or not.
    return code >= STATUS_FAIL_CHECK && code <= STATUS_FAIL_SEAL;
}
