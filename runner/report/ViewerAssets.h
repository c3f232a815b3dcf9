// The scripts the results page inlines: the viewer library (NiiVue, bundled from npm at build time
// by scripts/vendor-viewer) and the page's own script (viewer/page.js), both compiled into the
// runner so that an installed orvalis-run writes whole pages without any file beside it.
#pragma once

#include <string_view>

namespace runner {

// The bundled viewer library; empty when the build had none (no npm, or npm could not install).
std::string_view viewerLibrary();

// Why the build has no viewer library; empty when it has one.
std::string_view viewerUnavailableReason();

// The page's own script.
std::string_view pageScript();

}  // namespace runner
