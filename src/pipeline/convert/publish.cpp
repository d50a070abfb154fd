#include "pipeline/convert/publish.h"

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <system_error>

#include "pipeline/base/naming.h"
#include "pipeline/convert/converter.h"
#include "pipeline/convert/proxy.h"

namespace vc {
namespace {

std::optional<Failure> sync_finished_data(PartialFile& partial, FileSync& sync, Console& console) {
    if (const int error = sync.sync_data(partial.fd(), partial.path()); error != 0) {
        const std::string reason = "Could not write the finished file '" + partial.path() +
                                   "' to the disk: " + std::strerror(error);
        console.error("Error: " + reason);
        return Failure{reason + "."};
    }
    return std::nullopt;
}

// The file is whole under its name already; only the name might not outlast a power cut, which
// is worth a warning, not the file.
void sync_named_folder(const std::string& target, FileSync& sync, Console& console) {
    if (const int folder_error = sync.sync_folder(directory_of(target)); folder_error != 0) {
        console.warning("Warning: Could not write the folder of '" + target +
                        "' to the disk: " + std::strerror(folder_error));
    }
}

bool proxy_taken(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(proxy_path_for(path), ec));
}

}  // namespace

std::string directory_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string free_output_path_with_proxy(const std::string& base_path, Console& console) {
    return first_free_path(
        base_path,
        [&base_path, &console](const std::string& next) {
            console.warning("Warning: Output file '" + base_path + "' already exists. Trying '" +
                            next + "'.");
        },
        proxy_taken);
}

Result<std::string> publish(PartialFile& partial, PartialFile* proxy, const std::string& base_path,
                            const std::string& chosen, FileSync& sync, Console& console) {
    if (auto problem = sync_finished_data(partial, sync, console)) {
        return *problem;
    }
    if (proxy) {
        if (auto problem = sync_finished_data(*proxy, sync, console)) {
            return *problem;
        }
    }
    std::string target = chosen;
    while (true) {
        const int error = proxy && proxy_taken(target) ? EEXIST : partial.move_to(target);
        if (error == 0) {
            if (proxy) {
                const std::string proxy_target = proxy_path_for(target);
                const std::string proxy_partial = proxy->path();
                if (const int proxy_error = proxy->move_to(proxy_target); proxy_error != 0) {
                    // The output was named by us a moment ago: nobody else's file is removed.
                    ::unlink(target.c_str());
                    const std::string reason = "Could not move the finished proxy '" +
                                               proxy_partial + "' to '" + proxy_target +
                                               "': " + std::strerror(proxy_error);
                    console.error("Error: " + reason);
                    return Failure{reason + "."};
                }
                sync_named_folder(proxy_target, sync, console);
            }
            sync_named_folder(target, sync, console);
            return target;
        }
        if (error != EEXIST) {
            const std::string reason = "Could not move the finished file '" + partial.path() +
                                       "' to '" + target + "': " + std::strerror(error);
            console.error("Error: " + reason);
            return Failure{reason + "."};
        }
        target = proxy ? free_output_path_with_proxy(base_path, console)
                       : free_output_path(base_path, console);
    }
}

}  // namespace vc
