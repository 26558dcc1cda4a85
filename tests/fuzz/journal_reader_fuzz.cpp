// Fuzz target: the journal reader on arbitrary text.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ledger_core/engine/journal_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto file = ledger_core::engine::journal::read_journal(text);
  (void)file;
  // Dates are read on their own too, wherever a request carries one.
  (void)ledger_core::engine::journal::parse_date_text(text.substr(0, 32));
  return 0;
}
