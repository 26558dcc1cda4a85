// Whole-file access for front-end plugins: read with a version token, write (optionally only
// over the version read), delete and rename any file under the ledger root.

#include <algorithm>
#include <system_error>

#include "ledger_core/hash.h"
#include "ledger_core/write/writer.h"

namespace ledger_core::write {

namespace fs = std::filesystem;

namespace {

// Files of ".ledger" that their own writers keep consistent with each other and with what the
// host runs: the raw file commands may read them, never change them. An audit trail or an
// application log that any caller could rewrite would prove nothing (a line of it names the
// plugin that wrote it), and plugin code or its switches written as plain files would bypass the
// package checks and the user's approval.
constexpr std::string_view kOwnedFiles[] = {".ledger/audit.log", ".ledger/logs/app.log",
                                            ".ledger/plugins.json", ".ledger/plugins.lock.json"};
constexpr std::string_view kPluginsFolder = ".ledger/plugins";

// Whether `path` is `base` or lies below it, component by component.
bool within(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

}  // namespace

Result<void, EngineError> Writer::refuse_owned_file(const fs::path& rel, const fs::path& full,
                                                    bool follow_last) const {
  const store::Store& s = *store();
  // What the change would touch, once links are resolved as the store resolves them; a path the
  // store refuses is refused again, with its own error, by the change itself.
  auto target = s.resolve_links(rel, follow_last);
  const fs::path touched = target ? *target : rel;
  // Each file by its own name, where the links on its way lead and where a link that it is
  // leads (the package manager reads and replaces the two JSON files through such a link); the
  // plugins folder only as a real folder, since a linked one is no plugins folder.
  std::vector<fs::path> forms;
  for (std::string_view owned : kOwnedFiles) {
    const fs::path name{std::string(owned)};
    forms.push_back(name);
    for (bool follow : {false, true}) {
      if (auto resolved = s.resolve_links(name, follow)) forms.push_back(std::move(*resolved));
    }
  }
  const fs::path plugins{std::string(kPluginsFolder)};
  forms.push_back(plugins);
  if (auto resolved = s.resolve_links(plugins, false)) forms.push_back(std::move(*resolved));
  for (const fs::path& form : forms) {
    if (within(touched, form) || within(rel, form)) {
      return make_unexpected(EngineError::NotWritable{full});
    }
  }
  return {};
}

Result<fs::path, EngineError> Writer::resolve_file(std::string_view rel,
                                                   bool may_be_missing) const {
  // Front ends separate folders with "/" or with a backslash; both name the same folders here.
  std::string text(rel);
  std::replace(text.begin(), text.end(), '\\', '/');
  auto normalized = store::normalize_rel(fs::path(std::move(text)));
  if (!normalized || normalized->empty()) {
    return make_unexpected(
        EngineError::invalid_argument("文件路径必须是账本根目录内的相对路径：" + std::string(rel)));
  }
  const fs::path& norm = *normalized;
  const fs::path full = full_path(norm);
  const store::Store& s = *store();
  if (!s.ensure_allowed(norm)) return make_unexpected(EngineError::PathOutsideRoot{norm});

  // A failure to look (out of descriptors and the like) is reported as itself, never as a
  // missing file or folder.
  auto target = store::stat_if_present(s, norm);
  if (!target) return make_unexpected(EngineError::Io{norm, target.error()});
  if (*target) {
    if (!may_be_missing && !(*target)->is_file) {
      return make_unexpected(EngineError::invalid_argument("目标不是文件：" + std::string(rel)));
    }
    return full;
  }
  if (!may_be_missing) {
    return make_unexpected(EngineError::Io{norm, IoError::not_found("文件不存在")});
  }
  auto parent = store::stat_if_present(s, norm.parent_path());
  if (!parent) return make_unexpected(EngineError::Io{norm, parent.error()});
  if (!*parent || !(*parent)->is_dir) {
    return make_unexpected(EngineError::Io{norm, IoError::not_found("父目录不存在")});
  }
  return full;
}

Result<Writer::FileRead, EngineError> Writer::read_file(std::string_view rel_text) const {
  auto full = resolve_file(rel_text, false);
  if (!full) return make_unexpected(full.error());
  auto rel = relative(*full);
  if (!rel) return make_unexpected(rel.error());
  auto bytes = store()->read(*rel);
  if (!bytes) return make_unexpected(EngineError::Io{*full, bytes.error()});
  if (!is_valid_utf8(*bytes)) return make_unexpected(EngineError::InvalidUtf8{*full});
  // The token is that of the very bytes handed back. A token from a second read could name a
  // version another writer put there in between, and a write over it would silently drop that
  // writer's change.
  std::string token = version_token(*bytes);
  return FileRead{std::move(*bytes), std::move(token)};
}

Result<WriteResult, EngineError> Writer::write_file(
    std::string_view rel_text, std::string_view text,
    const std::optional<std::string>& expected_fingerprint) {
  auto full = resolve_file(rel_text, true);
  if (!full) return make_unexpected(full.error());
  auto rel = relative(*full);
  if (!rel) return make_unexpected(rel.error());
  // The atomic write replaces what a link at the path leads to.
  if (auto owned = refuse_owned_file(*rel, *full, true); !owned)
    return make_unexpected(owned.error());
  {
    // The version compared is the version replaced: no other writer of this system can come in
    // between.
    auto lock = files_.lock_writes(*full);
    if (!lock) return make_unexpected(lock.error());
    if (expected_fingerprint) {
      auto current = Fingerprint::read(*store(), *rel);
      if (!current || current->version_token() != *expected_fingerprint) {
        return make_unexpected(EngineError::ChangedExternally{*full});
      }
    }
    if (auto w = store()->write_atomic(*rel, text); !w) {
      return make_unexpected(write_error(*full, w.error()));
    }
  }
  return finish_file_write({*full});
}

Result<WriteResult, EngineError> Writer::delete_file(std::string_view rel_text) {
  auto full = resolve_file(rel_text, false);
  if (!full) return make_unexpected(full.error());
  auto rel = relative(*full);
  if (!rel) return make_unexpected(rel.error());
  // A link at the path is removed itself, not what it leads to.
  if (auto owned = refuse_owned_file(*rel, *full, false); !owned)
    return make_unexpected(owned.error());
  // A read-only file is not deleted. The mode bits are checked here because a process with
  // every right (root) would be allowed to remove it.
  std::error_code ec;
  const auto status = fs::symlink_status(*full, ec);
  if (!ec && fs::is_regular_file(status) &&
      (status.permissions() & (fs::perms::owner_write | fs::perms::group_write |
                               fs::perms::others_write)) == fs::perms::none) {
    return make_unexpected(EngineError::NotWritable{*full});
  }
  if (auto removed = store()->remove_file(*rel); !removed) {
    return make_unexpected(write_error(*full, removed.error()));
  }
  return finish_file_write({*full});
}

Result<WriteResult, EngineError> Writer::rename_file(std::string_view from_text,
                                                     std::string_view to_text) {
  auto from = resolve_file(from_text, false);
  if (!from) return make_unexpected(from.error());
  auto to = resolve_file(to_text, true);
  if (!to) return make_unexpected(to.error());
  auto from_rel = relative(*from);
  if (!from_rel) return make_unexpected(from_rel.error());
  auto to_rel = relative(*to);
  if (!to_rel) return make_unexpected(to_rel.error());
  // A rename moves the entries themselves, links as links.
  for (const auto& [rel, full] : {std::pair{*from_rel, *from}, std::pair{*to_rel, *to}}) {
    if (auto owned = refuse_owned_file(rel, full, false); !owned)
      return make_unexpected(owned.error());
  }
  if (store()->exists(*to_rel)) {
    return make_unexpected(
        EngineError::invalid_argument("重命名目标已存在：" + std::string(to_text)));
  }
  if (auto moved = store()->rename(*from_rel, *to_rel); !moved) {
    return make_unexpected(EngineError::Io{*from, moved.error()});
  }
  return finish_file_write({*from, *to});
}

}  // namespace ledger_core::write
