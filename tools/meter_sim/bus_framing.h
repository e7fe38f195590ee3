// How long RTU frames on a shared line are, read from their first bytes, and
// how long another slave's reply to a request may take: what the simulator
// needs to tell a request from a reply when several slaves share a line.
// Pure functions on bytes, no I/O.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "line.h"
#include "rtu_frame.h"

namespace meter_sim {

// The whole length of a request whose first `have` bytes are `frame`, by the
// rules libmodbus frames requests with; 0 while more of its header is needed.
size_t request_length(const uint8_t* frame, size_t have);

// The same for a reply (a normal one or an exception).
size_t reply_length(const uint8_t* frame, size_t have);

// A slave answers within this after a request's last byte on any line we
// serve; what it may take on top of its reply's own wire time.
inline constexpr std::chrono::milliseconds kSlaveTurnaround{100};

// From the end of `request` to the last byte of the longest reply it may get:
// a frame silence, the slave's turnaround, and the reply's characters at the
// line's speed. A frame from the addressed slave that starts within it is its
// reply; later, the line carries the next request.
std::chrono::microseconds reply_window(const Frame& request, const LineSettings& settings);

// The silence that ends a frame: 3.5 characters, a fixed 1.75 ms above 19200 baud.
std::chrono::microseconds frame_silence(const LineSettings& settings);

}  // namespace meter_sim
