#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/base/result.h"
#include "pipeline/convert/plan.h"
#include "pipeline/kind_choices.h"
#include "pipeline/output.h"

// The light copy of an editing copy that Resolve links by itself: DNxHR LB, 8-bit 4:2:2, at half
// or a quarter of the size, with the same frame rate, frames, sound tracks (as PCM), timecode,
// recording date and camera tags, in a folder named "Proxy" beside the editing copy and under its
// file name. The same ffmpeg run writes both from one decode of the source.
namespace vc {

// The folder beside an editing copy that holds its proxy.
inline const std::string PROXY_FOLDER = "Proxy";

// Whether the run makes a proxy beside the output of `plan`: where its kind takes proxies and
// the plan has a picture to make one of.
bool plan_takes_proxy(const ConversionPlan& plan);

// The proxy's picture size for a `width`×`height` picture: halved or quartered, each side rounded
// down to an even number. DNxHR codes nothing below 256×120: a picture that would be smaller is
// divided less (a quarter becomes a half, a half the whole size).
std::pair<int, int> proxy_dimensions(int width, int height, ProxySize size);

// The proxy of the editing copy `intermediate` of `source`: its picture scaled (an interlaced
// source deinterlaced first, as a smaller picture cannot keep fields), everything else as the
// editing copy has it. `size` is half or quarter.
ConversionPlan plan_proxy(const ConversionPlan& intermediate, const SourceInfo& source,
                          ProxySize size);

// ffmpeg's output options for the proxy plan: everything between the editing copy's output file
// and the proxy's.
std::vector<std::string> proxy_ffmpeg_arguments(const ConversionPlan& proxy);

// Where the proxy of the editing copy at `intermediate_path` goes: "<its folder>/Proxy/<its name>".
std::string proxy_path_for(const std::string& intermediate_path);

// The proxy in a row's plan: "+ proxy 960×540 · about 120 MB" ("+ proxy 960×540" when its size is
// unknown).
std::string proxy_plan_text(const ConversionPlan& proxy);

// What a proxy is held to.
struct ExpectedProxy {
    int width = 0;
    int height = 0;
    std::vector<std::string> audio_codecs;
};

// What the proxy check read back.
struct ProxySummary {
    int width = 0;
    int height = 0;
    long frames = 0;
    std::string timecode;
};

// Reads the proxy at `proxy_path` and its editing copy at `intermediate_path` back and holds the
// proxy to `expected`: DNxHR LB in yuv422p at the promised size, as many frames as the editing
// copy, the promised PCM tracks, and the editing copy's timecode. The reason of a failure says
// what is wrong.
Result<ProxySummary> check_proxy(const std::string& proxy_path,
                                 const std::string& intermediate_path,
                                 const ExpectedProxy& expected, std::stop_token stop = {});

// The proxy of the editing copy of `intermediate` as an output beside it: written by the same
// ffmpeg run, checked against the editing copy, named with it.
std::unique_ptr<Output> proxy_output(const ConversionPlan& intermediate, const SourceInfo& source,
                                     ProxySize size);

// Whether `path` lies in a Proxy folder: such a file is an earlier output, never a source.
bool is_in_proxy_folder(const std::string& path);

}  // namespace vc
