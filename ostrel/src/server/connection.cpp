#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <random>

#include "connections.h"

namespace ostrel::server {

namespace {

// Bytes read from a socket at a time.
constexpr std::size_t kReadChunk = 64 * 1024;
// Steps one connection takes before the others get their turn.
constexpr int kRoundsPerTurn = 32;
// Below this an output buffer is not worth giving back.
constexpr std::size_t kKeepOutput = 64 * 1024;

// The answer line of a response; one that cannot be written as JSON is answered as a failure.
std::string answer_line(protocol::Response answer) {
  const std::uint64_t id = answer.id;
  try {
    return protocol::to_line(protocol::write_response(std::move(answer)));
  } catch (const std::exception& e) {
    return protocol::to_line(
        protocol::write_response({id, CommandResponse::failure(CommandError::internal(
                                          std::string("请求处理失败：") + e.what()))}));
  }
}

enum class Source { Request, Direct, Broadcast };

}  // namespace

struct ConnectionSet::Conn {
  std::uint64_t id = 0;
  transport::Stream stream;
  protocol::FrameReader frames;
  std::string out;  // the line being written
  std::size_t out_at = 0;
  bool busy = false;     // a request runs on a worker
  bool closing = false;  // ends once `out` is written
  bool eof = false;      // the peer sent its last byte
  bool reading = false;  // what the poller watches for now
  bool writing = false;
  // Set by a worker while `busy`, read by the serving thread otherwise.
  ConnectionState conn;
  EventSender direct_tx;
  sync::QueueReceiver<EventMessage> direct_rx;
  sync::BroadcastReceiver<EventMessage> events;
  // Set when a wake-up for this connection is on its way, so a burst of events posts it once.
  std::shared_ptr<std::atomic<bool>> wake_posted = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> wake;
  // Broadcasts wake the connection only once it has subscribed; until then they just wait.
  bool woken_by_broadcasts = false;

  bool ui_queue_open() const { return conn.subscribed && conn.client_name == "ui"; }
};

// What workers and event senders hand to the serving thread.
struct ConnectionSet::Inbox {
  struct Done {
    std::uint64_t id = 0;
    std::string line;
    bool close = false;
  };
  explicit Inbox(os::WakeFd fd) : fd(std::move(fd)) {}

  void post_done(Done done) {
    {
      std::lock_guard lock(mu);
      finished.push_back(std::move(done));
    }
    fd.wake();
  }
  void post_wake(std::uint64_t id, std::atomic<bool>& posted) {
    if (posted.exchange(true)) return;
    {
      std::lock_guard lock(mu);
      woken.push_back(id);
    }
    fd.wake();
  }

  std::mutex mu;
  std::vector<Done> finished;
  std::vector<std::uint64_t> woken;
  os::WakeFd fd;
};

ConnectionSet::ConnectionSet(std::shared_ptr<HostState> state, std::string token,
                             os::Poller& poller, os::WakeFd wake)
    : state_(std::move(state)),
      token_(std::make_shared<const std::string>(std::move(token))),
      poller_(poller),
      inbox_(std::make_shared<Inbox>(std::move(wake))),
      scratch_(kReadChunk) {}

ConnectionSet::~ConnectionSet() = default;

int ConnectionSet::wake_fd() const { return inbox_->fd.fd(); }

void ConnectionSet::add(std::uint64_t id, transport::Stream stream) {
  auto c = std::make_shared<Conn>();
  c->id = id;
  c->stream = std::move(stream);
  auto [tx, rx] = sync::queue<EventMessage>();
  c->direct_tx = std::move(tx);
  c->direct_rx = std::move(rx);
  // Subscribed from the accept on: events sent before "subscribe" are delivered after it.
  c->events = state_->events.subscribe();
  c->wake = [inbox = std::weak_ptr<Inbox>(inbox_), id, posted = c->wake_posted] {
    if (auto in = inbox.lock()) in->post_wake(id, *posted);
  };
  c->direct_rx.set_wake(c->wake);
  conns_.emplace(id, c);
  pump(c);
}

void ConnectionSet::on_ready(const os::Poller::Ready& ready) {
  auto it = conns_.find(ready.key);
  if (it == conns_.end()) return;
  pump(it->second);
}

void ConnectionSet::on_wake() {
  inbox_->fd.drain();
  std::vector<Inbox::Done> finished;
  std::vector<std::uint64_t> woken;
  {
    std::lock_guard lock(inbox_->mu);
    finished.swap(inbox_->finished);
    woken.swap(inbox_->woken);
  }
  for (auto& done : finished) {
    auto it = conns_.find(done.id);
    if (it == conns_.end()) continue;
    Conn& c = *it->second;
    c.busy = false;
    c.frames.consume();
    c.out = std::move(done.line);
    c.out_at = 0;
    c.closing = c.closing || done.close;
    if (c.conn.subscribed && !c.woken_by_broadcasts) {
      c.events.set_wake(c.wake);
      c.woken_by_broadcasts = true;
    }
    pump(it->second);
  }
  for (std::uint64_t id : woken) {
    auto it = conns_.find(id);
    if (it == conns_.end()) continue;
    it->second->wake_posted->store(false);
    pump(it->second);
  }
}

void ConnectionSet::go_on() {
  std::vector<std::uint64_t> ids;
  ids.swap(again_);
  for (std::uint64_t id : ids) {
    auto it = conns_.find(id);
    if (it != conns_.end()) pump(it->second);
  }
}

void ConnectionSet::pump(const std::shared_ptr<Conn>& c) {
  for (int round = 0; round < kRoundsPerTurn; ++round) {
    if (!flush(*c)) return end(c);
    if (c->out_at < c->out.size()) {
      if (!watch(*c, false, true)) end(c);
      return;
    }
    if (c->busy) {
      // While a request runs the connection reads nothing and writes nothing.
      if (!watch(*c, false, false)) end(c);
      return;
    }
    if (c->closing) return end(c);
    if (take_one(c)) continue;
    if (c->frames.finished()) return end(c);
    const std::size_t room = std::min(c->frames.room(), scratch_.size());
    if (c->eof || room == 0) {
      if (!watch(*c, false, false)) end(c);
      return;
    }
    auto got = c->stream.try_read(scratch_.data(), room);
    if (!got) return end(c);
    if (!*got) {
      if (!watch(*c, true, false)) end(c);
      return;
    }
    if (**got == 0) {
      c->eof = true;
      c->frames.end();
      continue;
    }
    c->frames.feed(std::string_view(scratch_.data(), **got));
  }
  again_.push_back(c->id);
}

bool ConnectionSet::take_one(const std::shared_ptr<Conn>& c) {
  static thread_local std::minstd_rand rng(std::random_device{}());
  Source order[] = {Source::Request, Source::Direct, Source::Broadcast};
  // Start with a random source so that none can starve the others.
  std::shuffle(std::begin(order), std::end(order), rng);
  for (Source source : order) {
    std::optional<EventMessage> event;
    if (source == Source::Request) {
      auto frame = c->frames.next();
      if (!frame) continue;
      if (auto* line = std::get_if<std::string_view>(&*frame)) {
        start_request(c, *line);
        return true;
      }
      // Nothing after an over-long line is ever run.
      c->out = answer_line(protocol::line_error(
          "payload_too_large",
          "IPC 单帧超过 " + std::to_string(protocol::kMaxRequestLine) + " 字节"));
      c->out_at = 0;
      c->closing = true;
      return true;
    }
    if (source == Source::Direct) {
      if (!c->ui_queue_open()) continue;
      event = c->direct_rx.try_recv();
    } else {
      if (!c->conn.subscribed) continue;
      // A connection that fell behind skips what it lost and goes on with the oldest kept.
      event = std::move(c->events.try_recv().value);
    }
    if (!event) continue;
    try {
      c->out = protocol::to_line(protocol::write_event_message(*event));
    } catch (const std::exception&) {
      // An event that cannot be written as JSON is a failed write.
      c->out.clear();
      c->closing = true;
    }
    c->out_at = 0;
    return true;
  }
  return false;
}

void ConnectionSet::start_request(const std::shared_ptr<Conn>& c, std::string_view line) {
  c->busy = true;
  // The line stays in the connection's reader, untouched while the request runs, and is given
  // back by this thread when it ends: memory freed on a thread other than its owner's would wait
  // for the owner's next allocation, which an idle serving thread may not make for a long time.
  auto task = [state = state_, token = token_, inbox = inbox_, c, line] {
    // The answer becomes the connection's next line, handed to the serving thread whenever it
    // comes: at once, or from whichever thread ends what the request waits for.
    auto answer_to = [inbox, conn_id = c->id](std::uint64_t request_id, bool close) {
      return Reply(
          [inbox, conn_id, request_id, close](CommandResponse response) {
            inbox->post_done({conn_id, answer_line({request_id, std::move(response)}), close});
          },
          Reply::Form::Text);
    };
    Reply reply = answer_to(0, false);
    try {
      auto item = protocol::decode_request_line(line);
      if (auto* refusal = std::get_if<protocol::Response>(&item)) {
        inbox->post_done({c->id, answer_line(*refusal), false});
        return;
      }
      const auto& request = std::get<protocol::Request>(item);
      reply = answer_to(request.id, request.method == "close");
      handle_request(*state, request, *token, c->id, c->conn, c->direct_tx, reply);
    } catch (...) {
      // Whatever was thrown, the request is answered and the connection goes on.
      reply.thrown("请求处理失败");
    }
  };
  if (state_->workers.submit(std::move(task))) return;
  // Not even one thread could be started: the request is answered without running.
  c->busy = false;
  c->frames.consume();
  c->out = answer_line(protocol::line_error("internal_error", "请求处理失败：无法启动工作线程"));
  c->out_at = 0;
}

bool ConnectionSet::flush(Conn& c) {
  while (c.out_at < c.out.size()) {
    auto sent = c.stream.try_write(std::string_view(c.out).substr(c.out_at));
    if (!sent) return false;
    if (*sent == 0) return true;
    c.out_at += *sent;
  }
  if (c.out.capacity() > kKeepOutput) {
    std::string().swap(c.out);
  } else {
    c.out.clear();
  }
  c.out_at = 0;
  return true;
}

bool ConnectionSet::watch(Conn& c, bool read, bool write) {
  if (c.reading == read && c.writing == write) return true;
  if (!poller_.watch(c.stream.native_handle(), c.id, read, write)) return false;
  c.reading = read;
  c.writing = write;
  return true;
}

void ConnectionSet::end(const std::shared_ptr<Conn>& conn) {
  if (conn->busy) return;  // a running request still owns the connection's state
  // `conn` may be the map's own pointer, gone with the erase.
  const std::shared_ptr<Conn> c = conn;
  poller_.forget(c->stream.native_handle());
  conns_.erase(c->id);
  // The peer sees the end of the stream before the host lets go of the connection's ties; the
  // rest of the connection goes with `c`.
  c->stream = transport::Stream();
  c->direct_rx.close();
  state_->release_connection(c->id);
}

}  // namespace ostrel::server
