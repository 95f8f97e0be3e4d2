#pragma once
// Texts of times and durations in the forms that logs, job records and peers already read:
// "2023-11-14 22:13:20.0015 +0000 UTC" and "1h2m3.5s" / "1.5ms" / "0s".

#include <chrono>
#include <string>

namespace corvik::formats {

// Local time, fraction trimmed of trailing zeros, numeric offset and zone abbreviation.
std::string timeText(std::chrono::system_clock::time_point t);
// Hours, minutes and seconds with the fraction trimmed; below a second in ms, µs or ns.
std::string durationText(std::chrono::nanoseconds d);

}  // namespace corvik::formats
