/*
 * Appends one JSON object per line to the ledger's log and cuts the log back when it grows too
 * long. An entry is checked and encoded in memory first, so bad input is refused before a lock is
 * taken or the file is touched. Under the locks the whole file is read, extended and written back;
 * past kTrimAbove it is reduced to a tail of at most kKeepBytes.
 */
#include "corvane_app_lib/host_log.h"

#include <chrono>
#include <mutex>
#include <string>

#include "ledger_core/json/reader.h"
#include "ledger_core/json/writer.h"
#include "ledger_core/unicode.h"

namespace corvane_app_lib::host_log {

using ledger_core::IoErrorKind;
using ledger_core::make_unexpected;

namespace {

std::mutex& append_lock() {
  static std::mutex m;
  return m;
}

std::uint64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives 0 rather than a huge unsigned number.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// The first `limit` Unicode scalar values of the text.
std::string_view first_chars(std::string_view text, std::size_t limit) {
  // pos is a byte offset that moves one code point at a time, so no character is split: with a
  // limit of 2, "é日x" keeps 2 + 3 = 5 bytes.
  std::size_t pos = 0;
  for (std::size_t n = 0; n < limit && pos < text.size(); ++n)
    ledger_core::unicode::next_code_point(text, pos);
  return text.substr(0, pos);
}

bool is_level(std::string_view level) {
  return level == "debug" || level == "info" || level == "warn" || level == "error";
}

}  // namespace

std::string_view trimmed_tail(std::string_view content) {
  if (content.size() <= kKeepBytes) return content;
  std::size_t start = content.size() - kKeepBytes;
  // Bytes of the form 10xxxxxx continue a character. A cut that lands on the second byte of a
  // three-byte character moves on by two, to the next character's start.
  while (start < content.size() && (static_cast<unsigned char>(content[start]) & 0xC0) == 0x80)
    ++start;
  return content.substr(start);
}

Result<void, ApiError> host_log_impl(const ledger_core::assets::LedgerAssets& assets,
                                     std::string_view level, std::string_view message,
                                     const std::optional<nlohmann::json>& details) {
  if (!is_level(level)) {
    return make_unexpected(
        ApiError::make("invalid_input", "日志级别必须是 debug / info / warn / error"));
  }
  std::string line;
  {
    ledger_core::json::Writer w(line);
    w.begin_object();
    w.key("details");
    if (details) {
      w.value(*details);
    } else {
      w.null();
    }
    w.key("level");
    w.string(level);
    w.key("message");
    w.string(first_chars(message, kMaxMessageChars));
    w.key("time");
    w.number(now_seconds());
    w.end_object();
  }
  if (auto bad = ledger_core::json::utf8_error(line)) {
    return make_unexpected(ApiError::make("internal_error", "无法编码日志：" + *bad));
  }
  line.push_back('\n');

  // Calls in this process, and both programs' writers, take turns from the append to the cut,
  // so neither an append nor a cut can drop a line another writer has just added.
  std::lock_guard<std::mutex> in_process(append_lock());
  auto held = assets.lock(kLogPath);
  if (!held)
    return make_unexpected(
        ApiError::make("host_log_unavailable", "无法写入日志：" + held.error().message));

  auto content = assets.read(kLogPath);
  if (!content) {
    if (content.error().kind != IoErrorKind::NotFound) {
      return make_unexpected(
          ApiError::make("host_log_unavailable", "无法写入日志：" + content.error().message));
    }
    // A log that does not exist yet counts as empty. Other read errors return above, so the write
    // below cannot replace a log that was merely unreadable.
    content = std::string();
  }
  content->append(line);
  if (auto written = assets.write(kLogPath, *content); !written) {
    return make_unexpected(
        ApiError::make("host_log_unavailable", "无法写入日志：" + written.error().message));
  }

  auto info = assets.stat(kLogPath);
  // The new line is already stored, so a failed stat or second read still counts as success.
  if (!info || info->size <= kTrimAbove) return {};
  auto now = assets.read(kLogPath);
  if (!now) return {};
  const std::string_view kept = trimmed_tail(*now);
  if (kept.size() == now->size()) return {};
  if (auto cut = assets.write(kLogPath, kept); !cut) {
    return make_unexpected(
        ApiError::make("host_log_unavailable", "无法截断日志：" + cut.error().message));
  }
  return {};
}

}  // namespace corvane_app_lib::host_log
