#include "panel/connection.hpp"

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <utility>

#include "panel/wire.hpp"

namespace zarn::panel {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// The answer to a request that could not be read: 431 for a header (or
// trailer) too large, 400 for other malformed input, none when the
// connection just ended.
std::optional<Response> readFailureAnswer(const beast::error_code& ec) {
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    return PlainError(431, "431 Request Header Fields Too Large\n");
  }
  if (ec.category() == beast::error_code(http::error::bad_target).category() &&
      ec != http::error::end_of_stream && ec != http::error::partial_message) {
    return PlainError(400, "400 Bad Request\n");
  }
  return std::nullopt;
}

}  // namespace

RequestParser::RequestParser() {
  header_limit(kHeaderBytesLimit);
  body_limit(boost::none);
}

void RequestParser::on_field_impl(http::field f, beast::string_view name, beast::string_view value,
                                  beast::error_code& ec) {
  if (name.size() > kFieldBytesLimit || value.size() > kFieldBytesLimit) {
    ec = http::error::header_limit;
    return;
  }
  get().insert(f, name, value);
}

Response PlainError(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"},
               {"X-Content-Type-Options", "nosniff"},
               {"X-Frame-Options", "DENY"},
               {"Content-Security-Policy", "frame-ancestors 'none'"}};
  r.body = text;
  r.closeConnection = true;
  return r;
}

Connection::Connection(Clock::time_point now) : headerSince_(now) {
  parser_.emplace();
}

std::span<char> Connection::ReadRoom() {
  const std::size_t left = in_.max_size() - in_.size();
  const std::size_t room = std::min(std::max(kReadChunk, in_.capacity() - in_.size()), left);
  const auto b = in_.prepare(room);
  return {static_cast<char*>(b.data()), b.size()};
}

void Connection::Received(std::size_t n, Clock::time_point now) {
  in_.commit(n);
  advance(now);
}

void Connection::ReceivedEnd() {
  if (phase_ == Phase::Idle || phase_ == Phase::Header || phase_ == Phase::Body) phase_ = Phase::Closing;
}

void Connection::advance(Clock::time_point now) {
  for (;;) {
    switch (phase_) {
      case Phase::Idle:
        if (in_.size() == 0) return;
        // The next request's header limit starts with its first byte.
        phase_ = Phase::Header;
        headerSince_ = now;
        parser_.emplace();
        continue;
      case Phase::Header:
      case Phase::Body: {
        if (in_.size() == 0) return;
        const unsigned version = phase_ == Phase::Header ? 11 : version_;
        beast::error_code ec;
        const std::size_t used = parser_->put(in_.data(), ec);
        in_.consume(used);
        if (ec == http::error::need_more) {
          // Input that neither completes a header nor a piece of the body
          // within the limit is refused.
          if (in_.size() == in_.max_size()) fail(http::error::buffer_overflow, version);
          return;
        }
        if (ec) {
          fail(ec, version);
          return;
        }
        if (phase_ == Phase::Header && parser_->is_header_done()) {
          version_ = parser_->get().version();
          if (!parser_->is_done()) {
            if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
              out_ += version_ >= 11 ? "HTTP/1.1 100 Continue\r\n\r\n" : "HTTP/1.0 100 Continue\r\n\r\n";
            }
            // A body is parsed as far as it has come.
            parser_->eager(true);
            phase_ = Phase::Body;
          }
        }
        if (parser_->is_done()) {
          phase_ = Phase::Request;
          return;
        }
        if (used == 0) return;
        continue;
      }
      default:
        return;
    }
  }
}

void Connection::fail(const beast::error_code& ec, unsigned version) {
  if (auto answer = readFailureAnswer(ec)) {
    AppendAnswer(out_, *answer, version, false, false);
    phase_ = Phase::Refusing;
  } else {
    phase_ = Phase::Closing;
  }
}

Request Connection::TakeRequest() {
  keepAlive_ = parser_->get().keep_alive();
  http::request<CappedBody> msg = parser_->release();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.headers.reserve(static_cast<std::size_t>(std::distance(msg.begin(), msg.end())));
  for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  cut_ = msg.body().received > kBodyKeepBytes;
  req.body = std::move(msg.body().kept);
  head_ = req.method == "HEAD";
  return req;
}

void Connection::Answer(const Response& res, bool mayKeepAlive, Clock::time_point now) {
  const bool again = keepAlive_ && !res.closeConnection && !cut_ && mayKeepAlive;
  AppendAnswer(out_, res, version_, head_, again);
  if (!again) {
    phase_ = Phase::Closing;
    return;
  }
  phase_ = Phase::Idle;
  // A large request does not keep its room while the connection waits.
  if (in_.size() == 0 && in_.capacity() > kBodyKeepBytes) in_.shrink_to_fit();
  advance(now);
}

void Connection::OutputSent() {
  out_.clear();
  // A large answer does not keep its room while the connection waits.
  if (out_.capacity() > kReadChunk) std::string().swap(out_);
}

std::string App::HandleRaw(std::string_view in) {
  using Phase = Connection::Phase;
  // No clock: the raw entry keeps no time limits.
  const Connection::Clock::time_point never{};
  Connection conn(never);
  std::string out;
  for (;;) {
    out += conn.Output();
    conn.OutputSent();
    switch (conn.State()) {
      case Phase::Idle:
      case Phase::Header:
      case Phase::Body: {
        if (in.empty()) {
          conn.ReceivedEnd();
          break;
        }
        const std::span<char> room = conn.ReadRoom();
        const std::size_t n = std::min(room.size(), in.size());
        std::copy_n(in.data(), n, room.data());
        in.remove_prefix(n);
        conn.Received(n, never);
        break;
      }
      case Phase::Request: {
        const Request req = conn.TakeRequest();
        conn.Answer(Handle(req), true, never);
        break;
      }
      case Phase::Refusing:
      case Phase::Closing:
        return out;
    }
  }
}

}  // namespace zarn::panel
