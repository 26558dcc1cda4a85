#include "ledger_core/pages.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace ledger_core {
namespace {

// Populating memory ahead of use leaves what it holds as it was, at any offset and length.
TEST(Pages, PopulatingKeepsWhatTheMemoryHolds) {
  std::vector<unsigned char> bytes(std::size_t{3} << 20);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 131);
  populate_pages(bytes.data() + 17, bytes.size() - 17 - 4099);
  populate_pages(bytes.data(), 1);
  populate_pages(bytes.data(), 0);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    ASSERT_EQ(bytes[i], static_cast<unsigned char>(i * 131)) << "at " << i;
}

// A list grown one element at a time past several windows and buffers keeps every element,
// including what each holds elsewhere.
TEST(Pages, AListGrownOneByOneKeepsEveryElement) {
  struct Row {
    std::string text;
    std::size_t n;
  };
  std::vector<Row> rows;
  constexpr std::size_t kRows = 300000;  // about 12 MB
  for (std::size_t i = 0; i < kRows; ++i) {
    room_for_one_more(rows);
    rows.push_back(Row{"row number " + std::to_string(i) + " of the list", i});
  }
  ASSERT_EQ(rows.size(), kRows);
  for (std::size_t i = 0; i < kRows; ++i) {
    ASSERT_EQ(rows[i].n, i);
    ASSERT_EQ(rows[i].text, "row number " + std::to_string(i) + " of the list");
  }
}

}  // namespace
}  // namespace ledger_core
