#pragma once

#include <cstddef>

namespace ledger_core {

// Asks the system to back the whole 2 MiB pages inside [data, data + size) with huge pages when
// they are first touched: for one large buffer that the allocator handed out in small pages. A
// hint only; nothing happens where it is not supported.
void prefer_huge_pages(void* data, std::size_t size);

// Gives the whole pages inside [data, data + size) back to the system at once; they read as
// zeros when touched again. For a large buffer about to be freed, whose pages the allocator would
// otherwise keep for a while. A hint only; nothing happens where it is not supported.
void release_pages(void* data, std::size_t size);

}  // namespace ledger_core
