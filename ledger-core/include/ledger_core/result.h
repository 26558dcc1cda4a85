#pragma once

#include <tl/expected.hpp>

namespace ledger_core {

// Every fallible function returns a Result: the value, or the error record of its layer.
template <class T, class E>
using Result = tl::expected<T, E>;

using tl::make_unexpected;
using tl::unexpected;

}  // namespace ledger_core
