#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "pipeline/media/source_file.h"

// Cameras cut a long recording into several files at the card's file-size limit. These functions
// find the files that belong together, so that a recording becomes one clip.
namespace vc {

// One recording: the files it was split into, in order. The first names the recording.
struct Recording {
    std::vector<std::string> parts;
    // Why a file that looks like a later part stands alone ("GX020042.MP4 is chapter 2 of a GoPro
    // recording whose chapter 1 (GX010042.MP4) is missing; it is converted without the chapters
    // before it."), or "".
    std::string warning;

    bool operator==(const Recording&) const = default;
};

// Where a file sits in a recording a camera may have split, read from its name alone.
struct ChapterName {
    // The same for every part of one recording, and different for any other file in the folder
    // ("/card/DCIM/100GOPRO/GX0042" for GX010042.MP4 and GX020042.MP4).
    std::string recording;
    int chapter = 0;  // 1 for the first part
    // What the first part is called, for the warning when it is missing ("GX010042.MP4").
    std::string first_name;
};

// GoPro's chapter names: "GX010042.MP4", "GX020042.MP4", … (GH for H.264, GX for HEVC: two
// letters, a two-digit chapter, the four-digit recording number), and the older "GOPR0042.MP4"
// followed by "GP010042.MP4", "GP020042.MP4". Nothing for any other name.
std::optional<ChapterName> gopro_chapter_of(const std::string& path);

// The number of a spanned AVCHD file ("…/PRIVATE/AVCHD/BDMV/STREAM/00001.MTS" → 1): five digits
// and .MTS (or .M2TS) in a folder named STREAM. Nothing for any other path.
std::optional<int> avchd_number_of(const std::string& path);

// A camera's numbered file name taken apart ("…/DCIM/100CANON/MVI_0042.MOV" is number 42 of the
// series "MVI_….MOV" in that folder): a name whose last run of digits is four or more long. GoPro
// chapter names and AVCHD stream files have rules of their own and are not numbered names.
struct NumberedName {
    // The same for every file whose name differs from this one's by the number alone: the
    // folder, the name around the number (as upper case), and how many digits it has.
    std::string series;
    long number = 0;
};
std::optional<NumberedName> numbered_name_of(const std::string& path);

// Whether `next` carries on the recording that `previous` ends: asked only of neighbours that
// their names already pair (consecutive GoPro chapters of one recording number, consecutive AVCHD
// numbers in one STREAM folder, or consecutive numbered names in one folder).
using ContinuesRecording =
    std::function<bool(const std::string& previous, const std::string& next)>;

// Groups `files` (in the order they were read) into recordings: GoPro chapters by their names, in
// chapter order, when `continues` says each carries on the one before (else the later one starts
// a recording of its own, with a warning); AVCHD files whose numbers follow each other, and other
// numbered files whose numbers follow each other in one series, when `continues` says the later one
// carries on the earlier one. Each recording stands where its first part stood, every other file
// stays a recording of its own, and no file is left out. A later chapter whose chapter 1 is not
// among `files` is a recording by itself, with a warning that names what is missing; so are
// chapters after a missing one.
std::vector<Recording> recordings_among(const std::vector<std::string>& files,
                                        const ContinuesRecording& continues);

// Whether some two of `files` pair by their names in a way that only a look into both can settle
// (see ContinuesRecording): then grouping them asks ffprobe. Reads nothing.
bool names_pair_only_by_look(const std::vector<std::string>& files);

// Whether the spanned AVCHD file `next` carries on `previous`, asked of ffprobe: both hold the same
// picture and sound formats, and the first picture of `next` is decoded within two frame durations
// after the last one of `previous`. A camera cuts such files at a byte boundary, so `next` may
// begin in the middle of a group of pictures, without the picture's parameters up to its first key
// frame: what ffprobe cannot read there is taken to be the first file's. Two files that merely
// follow by number each start their time stamps afresh. False when either cannot be probed.
bool spanned_file_continues(const std::string& previous, const std::string& next,
                            std::stop_token stop = {});

// Whether the numbered file `next` (Canon, Panasonic, Sony, DJI: "C0002.MP4" after "C0001.MP4")
// carries on `previous`, asked of ffprobe: both hold the same picture and sound formats, and where
// `next` begins is where `previous` ends, within one second, by every clock both files keep: their
// timecode and their recording time (creation_time). Files with neither clock, or each starting
// afresh (a later recording, whose time jumps ahead even when a record-run timecode carries on),
// stay apart. False when either cannot be probed.
bool numbered_file_continues(const std::string& previous, const std::string& next,
                             std::stop_token stop = {});

// Whether the GoPro chapter `next` carries on the chapter `previous`, asked of ffprobe: both hold
// the same picture and sound formats, the timecode of `next` begins where that of `previous`
// ends (within one second) where both keep one, and their recording times (creation_time) lie no
// farther apart than the two chapters last, whichever moment of a chapter the camera stamps.
// Chapters with neither clock go by their names. False when either cannot be probed.
bool gopro_chapter_continues(const std::string& previous, const std::string& next,
                             std::stop_token stop = {});

// The ContinuesRecording that asks ffprobe: spanned_file_continues for transport streams (.MTS,
// .M2TS, .TS: AVCHD files, also when copied out of their STREAM folder), gopro_chapter_continues
// for GoPro chapters, numbered_file_continues for others. It keeps what it learns of each numbered
// file, so that a file between two others is probed once; not to be shared between threads.
ContinuesRecording continues_by_look(std::stop_token stop = {});

}  // namespace vc
