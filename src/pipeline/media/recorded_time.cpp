#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "pipeline/media/probe.h"

// Recording times as cameras, ffmpeg and MediaInfo write them (declared in probe.h).
namespace vc {
namespace {

// A clock's reading as written, and the zone written beside it.
struct ClockReading {
    std::chrono::sys_seconds wall;  // the reading, as though it were UTC
    enum class Zone { none, utc, offset } zone = Zone::none;
    std::chrono::seconds offset{0};
};

// "+02:00", "+0200", "+02", "-05:30".
std::optional<std::chrono::seconds> zone_offset(std::string_view text) {
    using namespace std::chrono;
    if (text.size() < 3 || (text[0] != '+' && text[0] != '-')) {
        return std::nullopt;
    }
    std::string digits;
    for (std::size_t i = 1; i < text.size(); ++i) {
        if (std::isdigit(static_cast<unsigned char>(text[i]))) {
            digits += text[i];
        } else if (text[i] != ':' || i != 3) {
            return std::nullopt;
        }
    }
    if (digits.size() != 2 && digits.size() != 4) {
        return std::nullopt;
    }
    const int zone_hours = std::stoi(digits.substr(0, 2));
    const int zone_minutes = digits.size() == 4 ? std::stoi(digits.substr(2)) : 0;
    if (zone_hours > 14 || zone_minutes > 59) {
        return std::nullopt;
    }
    return (text[0] == '+' ? 1 : -1) * (hours(zone_hours) + minutes(zone_minutes));
}

std::optional<ClockReading> read_clock(std::string_view text) {
    using namespace std::chrono;
    ClockReading reading;
    if (text.starts_with("UTC ")) {
        text.remove_prefix(4);
        reading.zone = ClockReading::Zone::utc;
    }
    int year = 0;
    unsigned month = 0;
    unsigned day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    char separator = 0;
    int consumed = 0;
    const std::string owned(text);
    if (std::sscanf(owned.c_str(), "%4d-%2u-%2u%c%2d:%2d:%2d%n", &year, &month, &day, &separator,
                    &hour, &minute, &second, &consumed) != 7 ||
        (separator != 'T' && separator != ' ')) {
        return std::nullopt;
    }
    const year_month_day date{std::chrono::year(year), std::chrono::month(month),
                              std::chrono::day(day)};
    if (!date.ok() || year < 1971 || hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    reading.wall = sys_days(date) + hours(hour) + minutes(minute) + seconds(second);
    std::string_view rest = text.substr(static_cast<std::size_t>(consumed));
    if (rest.starts_with('.')) {
        rest.remove_prefix(1);
        while (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest.front()))) {
            rest.remove_prefix(1);
        }
    }
    if (rest.starts_with(' ') && reading.zone == ClockReading::Zone::none) {
        rest.remove_prefix(1);
    }
    if (reading.zone == ClockReading::Zone::utc) {
        return rest.empty() ? std::optional(reading) : std::nullopt;
    }
    if (rest == "Z" || rest == "UTC") {
        reading.zone = ClockReading::Zone::utc;
    } else if (const auto offset = zone_offset(rest)) {
        reading.zone = ClockReading::Zone::offset;
        reading.offset = *offset;
    } else if (!rest.empty()) {
        return std::nullopt;
    }
    return reading;
}

// The UTC time of a reading of this machine's clock.
std::optional<std::chrono::sys_seconds> local_to_utc(std::chrono::sys_seconds wall) {
    const std::time_t seconds = static_cast<std::time_t>(wall.time_since_epoch().count());
    std::tm fields{};
    if (!::gmtime_r(&seconds, &fields)) {
        return std::nullopt;
    }
    fields.tm_isdst = -1;
    const std::time_t utc = std::mktime(&fields);
    if (utc == static_cast<std::time_t>(-1)) {
        return std::nullopt;
    }
    return std::chrono::sys_seconds(std::chrono::seconds(utc));
}

// "2019-04-24T22:24:00".
std::string wall_text(std::chrono::sys_seconds wall) {
    std::string text = iso_utc_text(wall);
    text.pop_back();
    return text;
}

}  // namespace

std::string iso_utc_text(std::chrono::sys_seconds time) {
    using namespace std::chrono;
    const sys_days day = floor<days>(time);
    const year_month_day date(day);
    const hh_mm_ss clock(time - day);
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02lldZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<long>(clock.hours().count()),
                  static_cast<long>(clock.minutes().count()),
                  static_cast<long long>(clock.seconds().count()));
    return text;
}

std::optional<RecordedTime> parse_recorded_time(const std::string& text) {
    const auto reading = read_clock(text);
    if (!reading) {
        return std::nullopt;
    }
    switch (reading->zone) {
        case ClockReading::Zone::utc:
            return RecordedTime{reading->wall, {}};
        case ClockReading::Zone::offset:
            return RecordedTime{reading->wall - reading->offset,
                                {ClockZone::stated, reading->offset}};
        case ClockReading::Zone::none:
            break;
    }
    const auto when = local_to_utc(reading->wall);
    if (!when) {
        return std::nullopt;
    }
    return RecordedTime{*when, {ClockZone::local, reading->wall - *when}};
}

std::optional<std::chrono::sys_seconds> parse_creation_time(const std::string& text) {
    const auto reading = read_clock(text);
    if (!reading) {
        return std::nullopt;
    }
    return reading->wall - reading->offset;
}

std::string recorded_time_text(std::chrono::sys_seconds when, const RecordedClock& clock) {
    if (clock.zone == ClockZone::utc) {
        return iso_utc_text(when);
    }
    std::string text = wall_text(when + clock.offset);
    if (clock.zone == ClockZone::stated) {
        const long minutes = static_cast<long>(std::abs(clock.offset.count()) / 60);
        char zone[40];
        std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", clock.offset.count() < 0 ? '-' : '+',
                      minutes / 60, minutes % 60);
        text += zone;
    }
    return text;
}

}  // namespace vc
