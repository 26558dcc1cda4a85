/*
 * Builds the asset error as one of two kinds and prints it as path, separator, detail; `kind`
 * decides whether the detail comes from `io.message` or from `message`, so the factories set it
 * together with the matching field.
 */
#include "ledger_core/assets/asset_error.h"

#include <ostream>

namespace ledger_core::assets {

AssetError AssetError::io_error(std::string path, IoError error) {
  AssetError e;
  e.kind = Kind::Io;
  e.path = std::move(path);
  e.io = std::move(error);
  return e;
}

AssetError AssetError::json(std::string path, std::string message) {
  AssetError e;
  e.kind = Kind::Json;
  e.path = std::move(path);
  e.message = std::move(message);
  return e;
}

std::string AssetError::to_string() const {
  return path + "：" + (kind == Kind::Io ? io.message : message);
}

std::ostream& operator<<(std::ostream& os, const AssetError& error) {
  return os << error.to_string();
}

}  // namespace ledger_core::assets
