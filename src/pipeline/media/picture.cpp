/*
 * Works out from a video stream's JSON how its pictures are shown and timed: the turn, the size
 * and pixel shape after it, the scan, and the frame rate with its exact fraction. The functions
 * share no state but a constant table of standard rates. The size and shape functions all take the
 * turn from display_rotation, so that sides and pixel shape swap together. frame_timing asks
 * picture_scan first, since an interlaced stream's nominal rate may count fields, and for
 * progressive video weighs the nominal rate and the average against the table.
 */
#include "pipeline/media/picture.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace vc {
namespace {

// Must stay in ascending order, because conformed takes the first entry above the average as the
// next faster rate. The text keeps the exact fraction that the double can only approximate.
constexpr std::array<StandardRate, 15> STANDARD_RATES = {{
    {24000.0 / 1001, "24000/1001"},
    {24, "24/1"},
    {25, "25/1"},
    {30000.0 / 1001, "30000/1001"},
    {30, "30/1"},
    {48000.0 / 1001, "48000/1001"},
    {48, "48/1"},
    {50, "50/1"},
    {60000.0 / 1001, "60000/1001"},
    {60, "60/1"},
    {100, "100/1"},
    {120000.0 / 1001, "120000/1001"},
    {120, "120/1"},
    {240000.0 / 1001, "240000/1001"},
    {240, "240/1"},
}};

// The display matrix's rotation ("rotation": -90) or the "rotate" tag ("90"), in degrees.
std::optional<double> stored_rotation(const nlohmann::json& video) {
    // The matrix is asked before the tag, so when a stream has both the tag is ignored.
    if (const auto list = video.find("side_data_list"); list != video.end() && list->is_array()) {
        for (const auto& entry : *list) {
            // An entry that is not an object yields its own end iterator, so the next test rejects
            // it without a lookup.
            if (const auto it = entry.is_object() ? entry.find("rotation") : entry.end();
                it != entry.end() && it->is_number()) {
                // The matrix turns counter-clockwise; players and the tag count clockwise.
                return -it->get<double>();
            }
        }
    }
    const std::string tag = tag_in(video, "rotate");
    double degrees = 0;
    if (!tag.empty() &&
        std::from_chars(tag.data(), tag.data() + tag.size(), degrees).ec == std::errc()) {
        return degrees;
    }
    return std::nullopt;
}

// The first decoded frames' scan, from their interlaced_frame and top_field_first; nothing when
// none was read.
std::optional<Scan> first_frames_scan(const nlohmann::json& video) {
    const auto frames = video.find("first_frames");
    if (frames == video.end() || !frames->is_array() || frames->empty()) {
        return std::nullopt;
    }
    // The first interlaced frame decides the field order, even after progressive ones. Only when
    // no frame is interlaced is the scan progressive, which differs from the empty result for no
    // frames.
    for (const auto& frame : *frames) {
        if (frame.is_object() && number_in(frame, "interlaced_frame") != 0) {
            return number_in(frame, "top_field_first") != 0 ? Scan::top_field_first
                                                            : Scan::bottom_field_first;
        }
    }
    return Scan::progressive;
}

// "50/1" as "50/2": the same rate halved, as a fraction ffmpeg reads.
std::string halved_fraction(const std::string& fraction) {
    const auto slash = fraction.find('/');
    long long numerator = 0;
    long long denominator = 1;
    // Without a slash `slash` is the largest size value, so min takes the whole text as the
    // numerator over 1: "25" becomes "25/2".
    std::from_chars(fraction.data(), fraction.data() + std::min(slash, fraction.size()), numerator);
    if (slash != std::string::npos) {
        std::from_chars(fraction.data() + slash + 1, fraction.data() + fraction.size(),
                        denominator);
    }
    return std::to_string(numerator) + "/" + std::to_string(2 * denominator);
}

FrameTiming constant(double rate) {
    FrameTiming timing;
    timing.rate = rate;
    return timing;
}

// The tolerance is a share of `b`, so the order of the arguments matters: 0.01 around 30 allows
// 0.3 either way.
bool near(double a, double b, double tolerance) {
    return std::abs(a - b) <= tolerance * b;
}

// The rate a variable source with `average` frames a second and the nominal rate `nominal`
// becomes, by the rule of frame_timing.
FrameTiming conformed(double nominal, double average) {
    FrameTiming timing;
    timing.variable = true;
    timing.average = average;
    const auto standard_nominal = standard_rate_near(nominal);
    std::optional<StandardRate> chosen;
    // The nominal rate's standard is preferred while the average is within 1% of it. Nominal 30
    // with average 29.8 stays 30, although 29.97 is closer.
    if (standard_nominal && near(average, standard_nominal->rate, 0.01)) {
        chosen = standard_nominal;
    } else if (const auto close = standard_rate_near(average, 0.01)) {
        // Here the nominal rate misleads but the average is close to a standard: nominal 120 with
        // average 24.1 becomes 24.
        chosen = close;
    } else if (standard_nominal && standard_nominal->rate > average) {
        // The average is near no standard, so the faster nominal one is taken: nominal 30 with
        // average 17 becomes 30, marked as far off.
        chosen = standard_nominal;
        timing.far_from_standard = true;
    } else {
        // The nominal rate gives no standard above the average, so the next faster entry is used:
        // an average of 70 becomes 100.
        for (const StandardRate& standard : STANDARD_RATES) {
            if (standard.rate > average) {
                chosen = standard;
                timing.far_from_standard = true;
                break;
            }
        }
    }
    if (!chosen) {  // faster than every timeline: ffmpeg's own rate
        timing.rate = nominal > 0 ? nominal : average;
        return timing;
    }
    timing.rate = chosen->rate;
    timing.fraction = chosen->fraction;
    return timing;
}

}  // namespace

int display_rotation(const nlohmann::json& video) {
    const auto degrees = stored_rotation(video);
    if (!degrees) {
        return 0;
    }
    // Rounds to whole quarter turns. An angle more than half a degree from one, such as 45, counts
    // as no turn.
    const long turns = std::lround(*degrees / 90);
    if (std::abs(*degrees - turns * 90.0) > 0.5) {
        return 0;
    }
    // The remainder keeps the sign in C++, so 4 is added to bring it into 0 to 3: -90 is -1 turn,
    // then 3, then 270.
    return static_cast<int>(((turns % 4) + 4) % 4) * 90;
}

std::pair<int, int> shown_size(const nlohmann::json& video) {
    const int width = number_in(video, "width");
    const int height = number_in(video, "height");
    const int rotation = display_rotation(video);
    return rotation == 90 || rotation == 270 ? std::pair{height, width} : std::pair{width, height};
}

std::optional<std::pair<int, int>> pixel_aspect(const nlohmann::json& video) {
    const std::string text = video.value("sample_aspect_ratio", "");
    const auto colon = text.find(':');
    int num = 0;
    int den = 0;
    // Square pixels give nothing, just like a missing, unreadable or zero ratio, so callers treat
    // all of these as 1:1.
    if (colon == std::string::npos ||
        std::from_chars(text.data(), text.data() + colon, num).ec != std::errc() ||
        std::from_chars(text.data() + colon + 1, text.data() + text.size(), den).ec !=
            std::errc() ||
        num <= 0 || den <= 0 || num == den) {
        return std::nullopt;
    }
    return std::pair{num, den};
}

std::optional<std::pair<int, int>> shown_pixel_aspect(const nlohmann::json& video) {
    auto pixel = pixel_aspect(video);
    const int rotation = display_rotation(video);
    // A quarter turn swaps the pixel's sides as well: 4:3 becomes 3:4.
    if (pixel && (rotation == 90 || rotation == 270)) {
        std::swap(pixel->first, pixel->second);
    }
    return pixel;
}

double display_aspect(const nlohmann::json& video) {
    const auto [width, height] = shown_size(video);
    // 0 tells the caller that the aspect is not known, and a height of zero never reaches the
    // division.
    if (width <= 0 || height <= 0) {
        return 0;
    }
    const auto pixel = shown_pixel_aspect(video).value_or(std::pair{1, 1});
    // 1440x1080 with pixels of 4:3 gives 5760 / 3240, about 1.78.
    return static_cast<double>(width) * pixel.first / (static_cast<double>(height) * pixel.second);
}

Scan picture_scan(const nlohmann::json& video) {
    // The decoded frames are consulted only when the stream's own data gives progressive, so they
    // can turn that into interlaced but never the reverse.
    if (const Scan stream = scan_of(video); stream != Scan::progressive) {
        return stream;
    }
    return first_frames_scan(video).value_or(Scan::progressive);
}

std::optional<StandardRate> standard_rate_near(double rate, double tolerance) {
    std::optional<StandardRate> best;
    for (const StandardRate& standard : STANDARD_RATES) {
        // Neighbours such as 29.97 and 30 differ by only 0.1%, so several entries can match, and
        // the closest wins.
        if (near(rate, standard.rate, tolerance) &&
            (!best || std::abs(rate - standard.rate) < std::abs(rate - best->rate))) {
            best = standard;
        }
    }
    return best;
}

FrameTiming frame_timing(const nlohmann::json& video, double duration) {
    const double nominal = rate_in(video, "r_frame_rate");
    const double reported_average = rate_in(video, "avg_frame_rate");
    if (picture_scan(video) != Scan::progressive) {
        // A field-coded source's nominal rate is its field rate. No interlaced format has more
        // than 30 whole frames a second, so without an average a higher rate is one of fields.
        const bool fields =
            reported_average > 0 ? near(nominal, 2 * reported_average, 0.01) : nominal > 31;
        if (fields) {
            FrameTiming timing = constant(nominal / 2);
            timing.fraction = halved_fraction(video.value("r_frame_rate", ""));
            return timing;
        }
        return constant(nominal > 0 ? nominal : reported_average);
    }
    const int frames = number_in(video, "nb_frames");
    // Counted frames over the duration come before the reported average: 300 frames in 10.01
    // seconds are 29.97.
    const double average = frames > 0 && duration > 0 ? frames / duration : reported_average;
    if (nominal <= 0 || average <= 0) {
        return constant(nominal > 0 ? nominal : average);
    }
    // Up to 0.2% apart counts as steady, so 29.97 against 30 passes and goes on to the check
    // below.
    if (!near(average, nominal, 0.002)) {
        return conformed(nominal, average);
    }
    // Steady, but a little off a timeline's rate (29.917, 30.0003): a phone's clock, not a rate
    // anyone chose. A steady rate far from all of them (15, 12.5) is the source's own.
    const auto close = standard_rate_near(nominal, 0.01);
    // The one-millionth margin absorbs rounding in the division of the rate's fraction, so a true
    // 30000/1001 is kept as it is.
    if (!close || std::abs(nominal - close->rate) <= 1e-6 * close->rate) {
        return constant(nominal);
    }
    // 29.917 becomes 30000/1001, flagged as variable with its measured average, like the results
    // of conformed.
    FrameTiming timing = constant(close->rate);
    timing.fraction = close->fraction;
    timing.variable = true;
    timing.average = average;
    return timing;
}

std::string frame_rate_text(double frames_per_second) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", frames_per_second);
    std::string rate = text;
    // Two decimals are always printed, so the point stops this loop before it can eat zeros of the
    // whole part: "100.00" becomes "100." and then "100", while "12.50" becomes "12.5".
    while (rate.ends_with('0')) {
        rate.pop_back();
    }
    if (rate.ends_with('.')) {
        rate.pop_back();
    }
    return rate;
}

std::string interlaced_text(int height, double rate, Scan scan) {
    std::string text = std::to_string(height) + "i" + frame_rate_text(rate);
    // 1080 lines at 25 with the top field first read "1080i25 TFF". A progressive scan adds no
    // field order, though the "i" stays.
    if (scan != Scan::progressive) {
        text += scan == Scan::top_field_first ? " TFF" : " BFF";
    }
    return text;
}

}  // namespace vc
