#pragma once

#include <iosfwd>
#include <string>

#include "ledger_core/io_error.h"

namespace ledger_core::assets {

// The error of the record operations and of copying into ".ledger": an I/O failure or a JSON
// failure, each naming the asset path as the caller gave it (without ".ledger").
struct AssetError {
  enum class Kind { Io, Json };

  Kind kind = Kind::Io;
  std::string path;
  IoError io;           // set for Kind::Io
  std::string message;  // set for Kind::Json: the JSON reader's or writer's text

  static AssetError io_error(std::string path, IoError error);
  static AssetError json(std::string path, std::string message);

  // "{path}：{reason}", the reason being the I/O error's or the JSON message's text.
  std::string to_string() const;

  bool operator==(const AssetError&) const = default;
};

std::ostream& operator<<(std::ostream& os, const AssetError& error);

}  // namespace ledger_core::assets
