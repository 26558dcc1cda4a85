#pragma once

// The programs and pages that the window tests use, found in this build and source tree. Their
// paths are compiled into one source only (gui_paths.cpp), so every other test source compiles
// alike in any build folder, and the compiler cache serves it to a clone in another folder.

namespace tarnwick_gui_tests {
extern const char* const kOstrelBin;
extern const char* const kShellSmokeBin;
extern const char* const kShellSmokePage;
extern const char* const kShellTestPages;
extern const char* const kShellSmokeOutDir;
}  // namespace tarnwick_gui_tests

#define OSTREL_BIN (::tarnwick_gui_tests::kOstrelBin)
#define SHELL_SMOKE_BIN (::tarnwick_gui_tests::kShellSmokeBin)
#define SHELL_SMOKE_PAGE (::tarnwick_gui_tests::kShellSmokePage)
#define SHELL_TEST_PAGES (::tarnwick_gui_tests::kShellTestPages)
#define SHELL_SMOKE_OUT_DIR (::tarnwick_gui_tests::kShellSmokeOutDir)
