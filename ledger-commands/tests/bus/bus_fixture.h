#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "ledger_commands/bus.h"
#include "ledger_commands/context.h"

namespace ledger_commands::bus::testing {

// A small ledger in a fresh temporary folder, and a bus to run commands on it.
class BusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "bus-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  void write(const std::string& rel, std::string_view text) {
    auto path = root_ / rel;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::string read(const std::string& rel) const {
    std::ifstream in(root_ / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // main.bean with a cash account, a food account and one lunch.
  void write_small_ledger() {
    write("main.bean",
          "2024-01-01 open Assets:Cash CNY\n"
          "2024-01-01 open Expenses:Food CNY\n"
          "2024-01-01 open Equity:Adjustments\n"
          "\n"
          "2024-01-02 * \"Lunch\"\n"
          "  Expenses:Food  12.50 CNY\n"
          "  Assets:Cash   -12.50 CNY\n");
  }

  CommandResponse run(std::string_view id, nlohmann::json input = nullptr,
                      const context::CommandContext& caller = context::CommandContext::ui()) {
    return bus_.execute(id, std::move(input), caller);
  }
  CommandResponse load() { return run("core.load", {{"root", root_.string()}}); }

  std::filesystem::path root_;
  CommandBus bus_;
};

// "code: message" of a failed response, or "ok" for a success.
inline std::string outcome(const CommandResponse& response) {
  if (response.ok) return "ok";
  if (!response.error) return "failure without error";
  return response.error->code + ": " + response.error->message;
}

}  // namespace ledger_commands::bus::testing
