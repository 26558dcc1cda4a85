/*
 * Converts the protocol's messages between C++ values and JSON. The Record specialisations tie
 * members to wire keys, and the functions below them lean on the JSON layer, handing any decoding
 * failure back as plain text. Response takes a path of its own: its id sits in the same object as
 * the members of the command response it carries, so reading and writing treat the two parts
 * separately.
 */
#include <string>

#include "ledger_core/json/reader.h"
#include "ledger_core/json/record.h"
#include "ledger_core/unicode.h"
#include "ostrel/protocol.h"

namespace ostrel::protocol {
namespace {
namespace js = ledger_core::json;
}  // namespace
}  // namespace ostrel::protocol

// A request without params still decodes, while a missing id or method is an error. The
// specialisation has to stand before the first function that decodes or writes a Request.
template <>
struct ledger_core::json::Record<ostrel::protocol::Request> {
  using R = ostrel::protocol::Request;
  static constexpr std::string_view name = "Request";
  static constexpr auto fields = std::tuple{
      field("id", &R::id),
      field("method", &R::method),
      field("params", &R::params).defaulted(),
  };
};

template <>
struct ledger_core::json::Record<ostrel::protocol::EventMessage> {
  using R = ostrel::protocol::EventMessage;
  static constexpr std::string_view name = "EventMessage";
  static constexpr auto fields = std::tuple{
      field("event", &R::event),
      field("data", &R::data),
  };
};

// The wire key is apiVersion although the member is api_version; renaming the member leaves the
// wire form alone, renaming the string does not.
template <>
struct ledger_core::json::Record<ostrel::protocol::HostInfo> {
  using R = ostrel::protocol::HostInfo;
  static constexpr std::string_view name = "HostInfo";
  static constexpr auto fields = std::tuple{
      field("apiVersion", &R::api_version),
      field("pid", &R::pid),
      field("root", &R::root),
  };
};

namespace ostrel::protocol {

using ledger_core::make_unexpected;

namespace {

// Shared by the readers that start from parsed JSON: it decodes T and reduces the decoder's error
// to its text.
template <class T>
Result<T, std::string> read_value(const nlohmann::json& value) {
  auto got = js::decode<T>(value);
  if (!got) return make_unexpected(got.error().text());
  return std::move(*got);
}

}  // namespace

Result<Request, std::string> read_request(std::string_view text) {
  auto got = js::decode_text<Request>(text);
  if (!got) return make_unexpected(got.error().text());
  return std::move(*got);
}

// Reads the same object twice, first for the id and then for the envelope. For {"id":7,...} the 7
// goes to out.id and the remaining members to out.response; a failure in either step yields no
// Response at all.
Result<Response, std::string> read_response(const nlohmann::json& value) {
  if (!value.is_object()) {
    return make_unexpected(js::Node(value).invalid_type("struct Response").text());
  }
  const auto id = value.find("id");
  if (id == value.end()) return make_unexpected(std::string("missing field `id`"));
  Response out;
  // An id of the wrong type ends here with the codec's own error text.
  if (auto st = js::Codec<std::uint64_t>::decode(js::Node(*id), out.id, {}); !st) {
    return make_unexpected(st.error().text());
  }
  // The envelope's reader skips keys it does not know, "id" among them.
  auto envelope = read_value<ledger_commands::bus::CommandResponse>(value);
  if (!envelope) return make_unexpected(std::move(envelope.error()));
  out.response = std::move(*envelope);
  return out;
}

Result<EventMessage, std::string> read_event_message(const nlohmann::json& value) {
  return read_value<EventMessage>(value);
}

Result<HostInfo, std::string> read_host_info(const nlohmann::json& value) {
  return read_value<HostInfo>(value);
}

Result<std::string, std::string> write_request(const Request& request) {
  // Texts that are not UTF-8 cannot be written as JSON; refusing them here keeps the host from
  // having to answer a line it cannot decode.
  std::string text = js::to_text(request);
  if (auto bad = ledger_core::json::utf8_error(text)) return make_unexpected(*bad);
  return text;
}

// Takes the response by value so that a ready-made text can be moved out and reused. Without such
// a text the object is built member by member.
std::string write_response(Response response) {
  std::string out;
  if (auto& text = response.response.text) {
    // The response is an object already: the id goes before its first member, moved within the
    // text's own room (filled already) rather than copied into fresh memory.
    out = std::move(*text);
    // Replaces the opening brace, so the text must begin with it. With id 7, {"ok":true} becomes
    // {"id":7,"ok":true}, while the two-character {} becomes {"id":7} without a comma.
    out.replace(0, 1, "{\"id\":" + std::to_string(response.id) + (out.size() > 2 ? "," : ""));
    return out;
  }
  out.reserve(128);
  js::Writer w(out);
  w.begin_object();
  w.key("id");
  w.number(response.id);
  // Adds the envelope's members to the object already open, beside the id and not nested below it.
  js::write_members(response.response, w);
  w.end_object();
  return out;
}

std::string write_event_message(const EventMessage& event) { return js::to_text(event); }

nlohmann::json host_info_value(const HostInfo& info) { return js::to_value(info); }

// Builds a failure that answers no particular request, hence the fixed id 0.
Response line_error(std::string code, std::string message) {
  return Response{0, ledger_commands::bus::CommandResponse::failure(
                         ledger_commands::error::CommandError::make(code, message))};
}

}  // namespace ostrel::protocol
