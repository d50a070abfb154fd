#pragma once

#include <string>
#include <vector>

// A camera card made for tests: small clips in the layouts that cameras and phones write, with
// the side files, twins and trash that lie beside them on a real card.
namespace vc::test {

struct CardClip {
    std::string path;      // relative to the card's top: "DCIM/100CANON/MVI_0001.MOV"
    std::string recorded;  // creation_time as written ("2026-06-01T10:11:12Z"), "" for none
    std::string make;      // "" for none
    std::string model;
    bool quicktime_keys = false;  // make and model written as com.apple.quicktime.* keys
    std::string location;         // ISO 6709, "" for none
    std::string timecode;         // "" for none
};

// The card's clips, in the order a reader of the card gives them.
std::vector<CardClip> card_clips();

// Makes the card under `top` (which must exist): every clip of card_clips(), one second each, and
// beside them what a reader must leave alone: thumbnails (.THM), low-resolution proxies (.LRV, and
// Sony's PRIVATE/M4ROOT/SUB), clip XML, AVCHD's CLIPINF and PLAYLIST files, an AppleDouble twin
// ("._MVI_0001.MOV"), a trash folder and "System Volume Information" (the last three hold files
// with a video's name that are no video). Clips without a recording date get the file date
// card_file_time().
void make_camera_card(const std::string& top);

// The modification time, in seconds since 1970, of the card's clips without a recording date.
long long card_file_time();

}  // namespace vc::test
