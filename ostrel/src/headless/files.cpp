#include "headless/files.h"

#include <system_error>

#include "ledger_core/plain_file.h"

namespace ostrel::headless {

std::string system_text(int err) { return std::generic_category().message(err); }

ledger_core::Result<std::string, std::string> read_plugin_file(const std::filesystem::path& path,
                                                               std::uint64_t limit) {
  auto bytes = ledger_core::plain_file::read(path, limit);
  if (!bytes) return ledger_core::make_unexpected(bytes.error().message());
  return std::move(*bytes);
}

}  // namespace ostrel::headless
