/*
 * Defines the shared path constants from compile-time macros.
 */
#include "gui_paths.h"

namespace tarnwick_gui_tests {
// Without the header's extern declarations, these const pointers would have internal linkage and
// fail to link elsewhere.
const char* const kOstrelBin = TARNWICK_GUI_OSTREL_BIN;
const char* const kShellSmokeBin = TARNWICK_GUI_SHELL_SMOKE_BIN;
const char* const kShellSmokePage = TARNWICK_GUI_SHELL_SMOKE_PAGE;
const char* const kShellTestPages = TARNWICK_GUI_SHELL_TEST_PAGES;
const char* const kShellSmokeOutDir = TARNWICK_GUI_SHELL_SMOKE_OUT_DIR;
}  // namespace tarnwick_gui_tests
