#include <exception>
#include <random>

#include "os.h"
#include "ostrel/server/server.h"

namespace ostrel::server {

namespace {

// One whole line per write, so answers and events never interleave.
bool write_line(transport::Stream& stream, std::string text) {
  return stream.write_all(protocol::to_line(std::move(text))).has_value();
}

bool write_event(transport::Stream& stream, const EventMessage& event) {
  std::string text;
  try {
    text = protocol::write_event_message(event);
  } catch (const std::exception&) {
    // An event that cannot be written as JSON is a failed write.
    return false;
  }
  return write_line(stream, std::move(text));
}

CommandResponse guarded_request(HostState& state, const protocol::Request& request,
                                std::string_view token, std::uint64_t connection_id,
                                ConnectionState& conn, const EventSender& direct) noexcept {
  try {
    return handle_request(state, request, token, connection_id, conn, direct);
  } catch (const std::exception& e) {
    return CommandResponse::failure(
        CommandError::internal(std::string("请求处理失败：") + e.what()));
  } catch (...) {
    return CommandResponse::failure(CommandError::internal("请求处理失败"));
  }
}

enum class Source { Request, Direct, Broadcast };

}  // namespace

void handle_client(std::shared_ptr<HostState> state, transport::Stream stream, std::string token,
                   std::uint64_t connection_id) {
  auto serve = [&]() {
    auto wake_fd = os::WakeFd::create();
    if (!wake_fd) return;
    auto wake = std::make_shared<os::WakeFd>(std::move(*wake_fd));
    auto [direct_tx, direct_rx] = sync::queue<EventMessage>();
    direct_rx.set_wake([wake] { wake->wake(); });
    // Subscribed from the accept on: events sent before "subscribe" are delivered after it.
    auto events = state->events.subscribe();
    events.set_wake([wake] { wake->wake(); });

    transport::LineReader reader(stream);
    ConnectionState conn;
    std::minstd_rand rng(static_cast<unsigned>(connection_id));
    Source order[] = {Source::Request, Source::Direct, Source::Broadcast};

    for (;;) {
      bool request_ready = reader.has_buffered();
      if (!request_ready) {
        auto ready =
            os::wait_readable({stream.native_handle(), wake->fd()}, std::chrono::milliseconds(-1));
        if (!ready) return;
        request_ready = (*ready)[0];
        if ((*ready)[1]) wake->drain();
      }
      // Start with a random source so that none can starve the others.
      std::shuffle(std::begin(order), std::end(order), rng);
      for (Source source : order) {
        if (source == Source::Request && request_ready) {
          auto frame = protocol::read_frame(reader);
          if (!frame || !*frame) return;  // read failure or end of stream
          auto& item = **frame;
          if (auto* answer = std::get_if<protocol::Response>(&item)) {
            const bool too_long =
                answer->response.error && answer->response.error->code == "payload_too_large";
            if (!write_line(stream, protocol::write_response(*answer))) return;
            // Nothing after an over-long line is ever run.
            if (too_long) return;
            continue;
          }
          auto& request = std::get<protocol::Request>(item);
          const bool closing = request.method == "close";
          protocol::Response answer{
              request.id, guarded_request(*state, request, token, connection_id, conn, direct_tx)};
          if (!write_line(stream, protocol::write_response(answer))) return;
          if (closing) return;
        } else if (source == Source::Direct && conn.subscribed && conn.client_name == "ui") {
          while (auto event = direct_rx.try_recv()) {
            if (!write_event(stream, *event)) return;
          }
        } else if (source == Source::Broadcast && conn.subscribed) {
          for (;;) {
            auto item = events.try_recv();
            // A connection that fell behind skips what it lost and goes on with the oldest kept.
            if (!item.value) break;
            if (!write_event(stream, *item.value)) return;
          }
        }
      }
    }
  };
  try {
    serve();
  } catch (...) {
    // A failure inside one connection ends that connection only.
  }
  stream = transport::Stream();  // the client sees the end of the stream
  state->release_connection(connection_id);
}

}  // namespace ostrel::server
