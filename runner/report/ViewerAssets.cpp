#include "ViewerAssets.h"

// The files are taken in whole by the assembler (.incbin), each followed by a NUL, into read-only
// data; the build names them and rebuilds this file when they change.
#ifndef ORVALIS_VIEWER_LIBRARY_FILE
#error "ORVALIS_VIEWER_LIBRARY_FILE names the bundled viewer (scripts/vendor-viewer)"
#endif

#define ORVALIS_EMBED(name, file) \
  asm(".pushsection .rodata\n" \
      ".balign 16\n" \
      ".type " #name \
      "_start, @object\n" \
      ".hidden " #name \
      "_start\n" \
      ".hidden " #name "_end\n" #name \
      "_start:\n" \
      ".incbin \"" file "\"\n" #name \
      "_end:\n" \
      ".byte 0\n" \
      ".popsection\n"); \
  extern "C" const char name##_start[]; \
  extern "C" const char name##_end[]

ORVALIS_EMBED(orvalis_viewer_library, ORVALIS_VIEWER_LIBRARY_FILE);
ORVALIS_EMBED(orvalis_viewer_reason, ORVALIS_VIEWER_REASON_FILE);
ORVALIS_EMBED(orvalis_page_script, ORVALIS_PAGE_SCRIPT_FILE);

namespace runner {

std::string_view viewerLibrary() {
  return {orvalis_viewer_library_start,
          static_cast<std::size_t>(orvalis_viewer_library_end - orvalis_viewer_library_start)};
}

std::string_view viewerUnavailableReason() {
  return {orvalis_viewer_reason_start,
          static_cast<std::size_t>(orvalis_viewer_reason_end - orvalis_viewer_reason_start)};
}

std::string_view pageScript() {
  return {orvalis_page_script_start, static_cast<std::size_t>(orvalis_page_script_end - orvalis_page_script_start)};
}

}  // namespace runner
