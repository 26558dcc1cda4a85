/*
 * Helpers for the market code: file-system and asset failures become CommandErrors, plugin ids are
 * checked, SHA-256 digests are made as lowercase hex, and times are formatted. The digest
 * functions are looked up in libcrypto at run time: DigestLibrary loads them on first request and
 * keeps the table, from which a Sha256 makes its context. A Sha256 holds its first failure until
 * finish, where the caller learns of it. The order of calls is construct, update as often as
 * needed, then finish once.
 */
#include "ledger_commands/market/common.h"

#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/opensslv.h>

#include <chrono>
#include <cstdio>
#include <type_traits>

namespace ledger_commands::market {

using error::CommandError;

namespace {

// A read-only file system is a ledger that takes no writes, never a path out of bounds.
CommandError not_writable(const std::filesystem::path& path) {
  return CommandError::from_engine(ledger_core::engine::error::EngineError::NotWritable{path});
}

}  // namespace

CommandError map_io_error(const std::filesystem::path& path, const ledger_core::IoError& error) {
  if (error.kind == ledger_core::IoErrorKind::ReadOnlyFilesystem) return not_writable(path);
  // A refused symbolic link also arrives as PermissionDenied, so it is reported under this code
  // too.
  if (error.kind == ledger_core::IoErrorKind::PermissionDenied)
    return CommandError::make("path_outside_ledger", "路径越界：" + path.string());
  return CommandError::make("market_io_error", path.string() + "：" + error.message);
}

CommandError map_asset_error(const ledger_core::assets::AssetError& error) {
  using Kind = ledger_core::assets::AssetError::Kind;
  // A Json error is about the text, so it is settled before error.io is looked at.
  if (error.kind == Kind::Json)
    return CommandError::make("market_index_invalid", error.to_string());
  if (error.io.kind == ledger_core::IoErrorKind::ReadOnlyFilesystem)
    return not_writable(error.path);
  if (error.io.kind == ledger_core::IoErrorKind::PermissionDenied)
    return CommandError::make("path_outside_ledger", error.to_string());
  return CommandError::make("market_io_error", error.to_string());
}

// Accepts 1 to 64 ASCII characters. With no slash allowed, an id stays one path component; with a
// letter or digit first, it cannot be ".." or one of the dotted working names: "a.b-1" passes,
// ".backup-x" fails.
bool is_valid_plugin_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(id.front())) return false;
  for (char c : id) {
    if (!alnum(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

ledger_core::Result<void, CommandError> valid_plugin_id(std::string_view id) {
  if (is_valid_plugin_id(id)) return {};
  return ledger_core::make_unexpected(
      CommandError::invalid_argument("非法插件 id：" + std::string(id)));
}

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The byte is read as unsigned: where char is signed, 0xAF would be negative and index outside
  // digits. Here it gives 10 and 15, so "af".
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xf]);
  }
  return out;
}

namespace detail {
// The pointer types come from the OpenSSL headers through decltype, which does not evaluate its
// operand, so naming the functions here makes no link-time reference to libcrypto.
struct DigestFunctions {
  decltype(&EVP_MD_CTX_new) ctx_new = nullptr;
  decltype(&EVP_MD_CTX_free) ctx_free = nullptr;
  decltype(&EVP_sha256) sha256 = nullptr;
  decltype(&EVP_DigestInit_ex) init = nullptr;
  decltype(&EVP_DigestUpdate) update = nullptr;
  decltype(&EVP_DigestFinal_ex) final = nullptr;
};

}  // namespace detail

namespace {

#define TARNWICK_TEXT(x) #x
// The extra macro level lets `major` expand before # turns it into text: 3 gives "libcrypto.so.3",
// where a direct # would give the macro's name.
#define TARNWICK_CRYPTO_SONAME(major) "libcrypto.so." TARNWICK_TEXT(major)
// The library of the headers built against, by the name the system loads it by.
constexpr const char* kCryptoLibrary = TARNWICK_CRYPTO_SONAME(OPENSSL_VERSION_MAJOR);

// The digest functions of the library `name`, or why they cannot be had. The library stays loaded.
ledger_core::Result<detail::DigestFunctions, std::string> load_digests(const char* name) {
  // RTLD_NOW makes unresolved symbols fail here instead of at a later call; RTLD_LOCAL keeps the
  // library's symbols out of the lookup of others.
  void* library = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    // dlerror may return null, from which no std::string may be built; the library name stands in.
    const char* why = ::dlerror();
    return ledger_core::make_unexpected(std::string(why ? why : name));
  }
  detail::DigestFunctions f;
  std::string missing;
  // A missing symbol is noted and the search goes on, so that one message lists all that are
  // absent, separated by commas.
  auto take = [&](auto& function, const char* symbol) {
    void* found = ::dlsym(library, symbol);
    if (found == nullptr) missing += (missing.empty() ? "" : ", ") + std::string(symbol);
    function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(found);
  };
  take(f.ctx_new, "EVP_MD_CTX_new");
  take(f.ctx_free, "EVP_MD_CTX_free");
  take(f.sha256, "EVP_sha256");
  take(f.init, "EVP_DigestInit_ex");
  take(f.update, "EVP_DigestUpdate");
  take(f.final, "EVP_DigestFinal_ex");
  // An incomplete table is dropped along with its library. On success the handle stays open,
  // because the pointers in f lead into the loaded code.
  if (!missing.empty()) {
    ::dlclose(library);
    return ledger_core::make_unexpected(std::string(name) + " lacks " + missing);
  }
  return f;
}

// The system's digest functions.
detail::DigestLibrary& system_digests() {
  static detail::DigestLibrary library(kCryptoLibrary);
  return library;
}

CommandError digest_failed(std::string_view reason) {
  return CommandError::internal("无法计算 SHA-256：" + std::string(reason));
}

}  // namespace

// While error is empty, f and ctx are both set. f is borrowed from the DigestLibrary; ctx is owned
// and freed by the destructor, also when an error was recorded after it was made.
struct Sha256::State {
  const detail::DigestFunctions* f = nullptr;
  EVP_MD_CTX* ctx = nullptr;
  std::string error;  // why no digest can be made; empty while it can
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  auto loaded = system_digests().functions();
  if (!loaded) {
    state_->error = std::move(loaded.error());
    return;
  }
  state_->f = *loaded;
  state_->ctx = state_->f->ctx_new();
  // The null test must come first, since init works on the context. OpenSSL reports success as 1.
  if (state_->ctx == nullptr || state_->f->init(state_->ctx, state_->f->sha256(), nullptr) != 1)
    state_->error = "EVP_DigestInit_ex failed";
}

Sha256::~Sha256() {
  if (state_->ctx != nullptr) state_->f->ctx_free(state_->ctx);
}

void Sha256::update(std::string_view bytes) {
  // After a failure further bytes are ignored, so the first error is the one finish reports.
  if (!state_->error.empty()) return;
  if (state_->f->update(state_->ctx, bytes.data(), bytes.size()) != 1)
    state_->error = "EVP_DigestUpdate failed";
}

ledger_core::Result<std::string, CommandError> Sha256::finish() {
  if (!state_->error.empty()) return ledger_core::make_unexpected(digest_failed(state_->error));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The final step ends the computation, and nothing here initialises the context again, so one
  // Sha256 serves one digest. It sets length to 32 for SHA-256, which hex turns into 64
  // characters.
  if (state_->f->final(state_->ctx, digest, &length) != 1)
    return ledger_core::make_unexpected(digest_failed("EVP_DigestFinal_ex failed"));
  return hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

ledger_core::Result<std::string, CommandError> sha256_hex(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.finish();
}

namespace detail {
DigestLibrary::DigestLibrary(std::string name) : name_(std::move(name)) {}
DigestLibrary::~DigestLibrary() = default;

// The mutex is held during the load, so threads arriving together load once. A failure is not
// kept, and the next call tries again. Once set, loaded_ is not replaced, so the pointer stays
// good for the life of this object.
ledger_core::Result<const DigestFunctions*, std::string> DigestLibrary::functions() {
  std::lock_guard lock(mutex_);
  if (!loaded_) {
    auto loaded = load_digests(name_.c_str());
    if (!loaded) return ledger_core::make_unexpected(std::move(loaded.error()));
    loaded_ = std::make_unique<const DigestFunctions>(*loaded);
  }
  return loaded_.get();
}
}  // namespace detail

std::int64_t unix_seconds_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  // A clock set before 1970 counts as 0.
  return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

std::string iso8601_utc(std::int64_t seconds) {
  // Division and remainder round toward zero, so a negative time would give negative hours; it
  // becomes the epoch instead. For 90061, days is 1 and rest is 3661, which gives
  // 1970-01-02T01:01:01Z.
  if (seconds < 0) seconds = 0;
  const std::chrono::sys_days days{std::chrono::days{seconds / 86400}};
  const std::chrono::year_month_day date{days};
  const std::int64_t rest = seconds % 86400;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                static_cast<int>(rest % 60));
  return buf;
}

std::string iso8601_now() { return iso8601_utc(unix_seconds_now()); }

}  // namespace ledger_commands::market
