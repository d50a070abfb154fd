/*
 * Presents the proxy as one kind of Output: each method forwards to a proxy function, words a line
 * for people, or notes where the file ended up. The plan is made once, in the factory at the end,
 * from the intermediate's plan, the source and the wanted size. No method changes it, so the
 * encoder's arguments, the size estimate, the plan text and the check all describe the same file.
 */
#include "pipeline/convert/converted_file.h"
#include "pipeline/edit/proxy.h"

namespace vc {
namespace {

class ProxyOutput final : public Output {
  public:
    explicit ProxyOutput(ConversionPlan plan) : plan_(std::move(plan)) {}

    std::string noun() const override { return "proxy"; }

    std::vector<std::string> ffmpeg_arguments() const override {
        return proxy_ffmpeg_arguments(plan_);
    }

    std::string path_for(const std::string& first_path) const override {
        return proxy_path_for(first_path);
    }

    std::optional<std::uintmax_t> estimated_bytes() const override { return plan_.estimated_bytes; }

    std::string plan_text() const override { return proxy_plan_text(plan_); }

    std::string start_line(const std::string& path) const override {
        return "Writing its proxy to '" + path + "'";
    }

    Result<OutputSummary> check(const std::string& path, const std::string& first_path,
                                std::vector<std::string>&, std::stop_token stop) const override {
        // Expects the picture size and audio codecs of the plan that also gave the encoder its
        // arguments. Only the reason of a failed check is passed on.
        const auto checked =
            check_proxy(path, first_path, {plan_.width, plan_.height, plan_.audio_codecs}, stop);
        if (!checked) {
            return Failure{checked.reason()};
        }
        // Empty on success, because summary_line needs nothing but the final path.
        return OutputSummary{};
    }

    std::string check_failure(const std::string& reason) const override {
        return "The proxy failed its check: " + reason +
               "; neither it nor its editing copy was kept";
    }

    std::string summary_line(const OutputSummary&, const std::string& final_path) const override {
        return "Proxy: '" + final_path + "'";
    }

    // Sets this one field and leaves the rest of `converted` as it was.
    void record(ConvertedFile& converted, const std::string& final_path) const override {
        converted.proxy_path = final_path;
    }

  private:
    ConversionPlan plan_;
};

}  // namespace

std::unique_ptr<Output> proxy_output(const ConversionPlan& intermediate, const SourceInfo& source,
                                     ProxySize size) {
    return std::make_unique<ProxyOutput>(plan_proxy(intermediate, source, size));
}

}  // namespace vc
