#pragma once
// One connection's HTTP/1.x exchange without its socket: the bytes the client
// sent go in, requests come out to be answered, and the bytes to send (a
// "100 Continue", the answers, the refusal of input that cannot be read)
// come back. It holds the parser and the panel's limits on input and decides
// when the connection is kept alive or closed. It reads no clock: the caller
// gives the time with the input and keeps the time limits itself, the
// socket server by the phase the exchange is in, the raw entry (HandleRaw)
// not at all.

#include <algorithm>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "panel/app.hpp"

namespace zarn::panel {

// The longest request header (start line and fields) taken.
constexpr std::uint32_t kHeaderBytesLimit = 1 << 20;
// The longest header name or value the parser can store; a longer one is
// refused with 431 rather than accepted.
constexpr std::size_t kFieldBytesLimit = 65533;
// Unparsed input held per connection: a header up to its limit, or a chunk
// line with its trailer fields. Beyond it the request is refused with 431.
constexpr std::size_t kInputBytesLimit = kHeaderBytesLimit + 4096;
// Of a request body only this much is kept: the setup route reads 64 KiB, and
// one byte more tells the router that the body went on. The rest is received
// and dropped, so that any body gets its answer while memory stays bounded.
constexpr std::size_t kBodyKeepBytes = 65536 + 1;
// The room a read is given at least, and the most an idle connection keeps
// for its next answer.
constexpr std::size_t kReadChunk = 4096;

// A request body that keeps its first kBodyKeepBytes bytes and counts the rest.
struct CappedBody {
  struct value_type {
    std::string kept;
    std::uint64_t received = 0;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      std::size_t n = 0;
      for (const auto b : boost::beast::buffers_range_ref(buffers)) {
        const std::size_t room = kBodyKeepBytes - std::min(body_.kept.size(), kBodyKeepBytes);
        body_.kept.append(static_cast<const char*>(b.data()), std::min(room, b.size()));
        n += b.size();
      }
      body_.received += n;
      ec = {};
      return n;
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

// The request parser with the panel's limits. A header field whose name or
// value does not fit the field store (also one in a chunked trailer) fails
// with header_limit; the plain parser would throw.
class RequestParser : public boost::beast::http::request_parser<CappedBody> {
 public:
  RequestParser();

 private:
  void on_field_impl(boost::beast::http::field f, boost::beast::string_view name,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;
};

// The answer to an error of the panel itself (a failed request): closes the
// connection.
Response PlainError(int status, std::string_view text);

class Connection {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Phase {
    Idle,      // between requests: waiting for the first byte of the next one
    Header,    // reading a request's header, since HeaderSince()
    Body,      // reading a request's body
    Request,   // a request is read whole: TakeRequest, then Answer
    Refusing,  // the input cannot be read: send Output(), then stop sending and close
    Closing,   // send Output(), if any, then close
  };

  // The first request's header begins now: its time limit covers the wait
  // for its first byte as well.
  explicit Connection(Clock::time_point now);

  Phase State() const { return phase_; }
  // When the request whose header is being read began: its first byte, or
  // for the first request the connection's start.
  Clock::time_point HeaderSince() const { return headerSince_; }

  // Where the client's next bytes go, in the reading phases (never empty
  // there: input beyond the limit has been refused by then).
  std::span<char> ReadRoom();
  // n bytes were written to ReadRoom() at time now.
  void Received(std::size_t n, Clock::time_point now);
  // The client sent all it will send (or the connection failed): the
  // exchange ends without an answer to a request not read whole.
  void ReceivedEnd();

  // In phase Request: the request, to be answered with Answer.
  Request TakeRequest();
  // The answer to the request taken, given at time now. Unless mayKeepAlive
  // (the panel is shutting down) the connection closes after it, as it does
  // when the request or the answer asks for it, or when the request's body
  // went on beyond what was kept.
  void Answer(const Response& res, bool mayKeepAlive, Clock::time_point now);

  // What is to be sent before anything else; OutputSent once it is.
  std::string& Output() { return out_; }
  void OutputSent();

 private:
  void advance(Clock::time_point now);
  void fail(const boost::beast::error_code& ec, unsigned version);

  Phase phase_ = Phase::Header;
  Clock::time_point headerSince_;
  boost::beast::flat_buffer in_{kInputBytesLimit};
  std::optional<RequestParser> parser_;
  unsigned version_ = 11;  // of the request being read or answered
  bool head_ = false;      // the request being answered is a HEAD
  bool keepAlive_ = false;
  bool cut_ = false;  // its body went on beyond what was kept
  std::string out_;
};

}  // namespace zarn::panel
