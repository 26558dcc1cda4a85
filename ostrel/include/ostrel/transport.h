#pragma once

// The platform edge of the host protocol: local stream sockets, private files and folders, and a
// buffered line reader. Nothing above this layer calls the operating system directly.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ledger_core/result.h"
#include "ostrel/error.h"

namespace ostrel::transport {

using error::OsError;
using ledger_core::Result;

// A source of bytes; `read_some` returns 0 at the end of the stream.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Result<std::size_t, OsError> read_some(char* buf, std::size_t len) = 0;
};

// One connected local stream socket. Owns its descriptor; moving transfers it.
class Stream : public ByteSource {
 public:
  Stream() = default;
  explicit Stream(int fd) : fd_(fd) {}
  Stream(Stream&& other) noexcept;
  Stream& operator=(Stream&& other) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() override;

  // Connects to the socket at `path`; fails at once when nobody listens there.
  static Result<Stream, OsError> connect(const std::filesystem::path& path);
  // As connect, but also fails at once (WouldBlock) when the listener's queue of clients waiting
  // to be taken is full, as it is at a server that has stopped taking them: a client never waits
  // in connect for a server that may never come back.
  static Result<Stream, OsError> try_connect(const std::filesystem::path& path);
  // Two connected ends, for tests and in-process peers.
  static Result<std::pair<Stream, Stream>, OsError> pair();

  Result<std::size_t, OsError> read_some(char* buf, std::size_t len) override;
  // Writes all of `bytes` as one piece; a closed peer is a BrokenPipe error, never a signal.
  Result<void, OsError> write_all(std::string_view bytes);
  // Without waiting: the bytes read (0 at the end of the stream), or none when nothing is there.
  Result<std::optional<std::size_t>, OsError> try_read(char* buf, std::size_t len);
  // Without waiting: how many leading bytes of `bytes` went out (0 when none could).
  Result<std::size_t, OsError> try_write(std::string_view bytes);
  // A second descriptor for the same connection.
  Result<Stream, OsError> try_clone() const;
  // Ends the connection in both directions for every descriptor of it: a thread blocked reading
  // it sees the end of the stream at once, and so does the peer. Failures are ignored.
  void shutdown() const;
  // Waits until the connection can be read (`for_read`) or written, at most until `deadline`.
  // False when the deadline passed first.
  Result<bool, OsError> wait_until(bool for_read,
                                   std::chrono::steady_clock::time_point deadline) const;
  // The user id of the process at the other end.
  Result<unsigned, OsError> peer_uid() const;
  // True when the peer runs under this process's own user id.
  Result<bool, OsError> peer_is_same_user() const;

  bool valid() const { return fd_ >= 0; }
  // The descriptor, for waiting on it; the stream keeps owning it.
  int native_handle() const { return fd_; }

 private:
  int fd_ = -1;
};

// Whether the host serves a peer: only one that runs under the host's own user id. A peer whose
// credentials cannot be read is refused.
bool admit_peer(const Result<unsigned, OsError>& peer_uid, unsigned own_uid);

// The host's listening endpoint: a socket file `tarnwick-<digest>.sock` in the runtime folder.
namespace platform {
class Listener {
 public:
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // Closes the socket and removes its file.
  ~Listener();

  // Listens on the socket of `identity` in `runtime_dir`, created with mode 0600. A leftover
  // socket file there is replaced once a probe connect to it has failed; a socket that still
  // answers is left alone (address in use). Only the holder of the ledger's host lock may call
  // this.
  static Result<Listener, OsError> bind(const std::filesystem::path& runtime_dir,
                                        std::string_view identity);

  // Waits for the next client that runs under this process's user id; connections of other
  // users are closed unanswered.
  Result<Stream, OsError> accept();
  // Takes one waiting client without blocking: none when nobody waits or the peer was refused
  // (see admit_peer). When the process is out of descriptors the waiting client is taken, sent
  // `refusal` (built from the shortage; a line the client reads before the end of the stream)
  // and closed, and the call gives none; only when even that is impossible does the shortage
  // come back as an error.
  Result<std::optional<Stream>, OsError> accept_ready(
      const std::function<std::string(const OsError&)>& refusal);
  // The listening descriptor, for waiting on it.
  int native_handle() const { return fd_; }

  // A copy of the endpoint text (the socket path).
  std::string endpoint() const { return endpoint_; }

 private:
  Listener(int fd, std::string endpoint);
  void release();
  int fd_ = -1;
  // A descriptor held back for the moment the process has no other: closing it makes room to
  // take a waiting client off the queue and refuse it.
  int spare_fd_ = -1;
  std::string endpoint_;
};
// True for failures of accept that belong to one waiting client or to a passing shortage (of
// descriptors, memory or buffers) rather than to the listening socket: serving goes on after them.
bool accept_failure_passes(const OsError& error);

}  // namespace platform

// A buffered reader of lines (8192-byte buffer) over a byte source it does not own.
class LineReader {
 public:
  static constexpr std::size_t kBufferSize = 8192;
  explicit LineReader(ByteSource& source) : source_(&source), buf_(kBufferSize) {}

  // Appends to `out` the bytes up to and including the next line feed, but at most `max` bytes.
  // Returns the number of bytes appended; 0 means the end of the stream.
  Result<std::size_t, OsError> read_line(std::string& out, std::size_t max);

 private:
  Result<bool, OsError> fill();

  ByteSource* source_;
  std::vector<char> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

// Creates `dir` and its missing parents; the folders created get mode 0700.
Result<void, OsError> create_private_dirs(const std::filesystem::path& dir);
// Creates or truncates the regular file `file` (links refused), gives it mode 0600 and writes
// `content` to it.
Result<void, OsError> write_private_file(const std::filesystem::path& file,
                                         std::string_view content);
// Reads the whole regular file `file`; links are refused.
Result<std::string, OsError> read_private_file(const std::filesystem::path& file);

// Appends `bytes` to the end of the file open in `fd` (opened for appending), all or nothing:
// when the write stops part-way (a full disk, a size limit) the file is cut back to the length it
// had, so a log of whole lines never gets a torn one. Appenders of the file must take turns.
Result<void, OsError> append_whole(int fd, std::string_view bytes);

// Makes writes to a closed peer fail with an error instead of ending the process.
void ignore_sigpipe();

}  // namespace ostrel::transport
