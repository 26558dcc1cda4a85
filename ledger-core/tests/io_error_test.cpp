/*
 * Checks that an error built from an errno value gets the matching kind, with EIO giving Other,
 * and that its message starts with the caller's context followed by a colon and a space.
 */
#include "ledger_core/io_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace ledger_core {
namespace {

TEST(IoError, ErrnoMapsToKind) {
  struct {
    int err;
    IoErrorKind kind;
  } cases[] = {{ENOENT, IoErrorKind::NotFound},
               {EACCES, IoErrorKind::PermissionDenied},
               {EROFS, IoErrorKind::ReadOnlyFilesystem},
               {EINVAL, IoErrorKind::InvalidInput},
               {EIO, IoErrorKind::Other}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    IoError e = IoError::from_errno(c.err, "open a.bean");
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.message.rfind("open a.bean: ", 0), 0u);
  }
}

}  // namespace
}  // namespace ledger_core
