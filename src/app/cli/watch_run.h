#pragma once

#include "app/cli/console.h"
#include "app/cli/options.h"

namespace vc::cli {

// The run of --watch: converts what each folder of `options.inputs` holds and has not been
// converted yet, then each file that arrives there whole, until SIGINT, SIGTERM or SIGHUP. Returns
// the exit status.
int run_watch(const Options& options, Console& console);

}  // namespace vc::cli
