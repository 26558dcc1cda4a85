#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tarnwick_testing/files.h"

namespace ledger_core::testing {

using tarnwick::testing::read_file;
using tarnwick::testing::TempDir;
using tarnwick::testing::write_file;

}  // namespace ledger_core::testing
