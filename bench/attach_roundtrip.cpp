// Keystroke round trips on a terminal task that echoes every byte at once (raw mode, cat):
// one byte in, the same byte back. Through the attach route (an input message, the echo as an
// output message) and through today's requests (an input POST on a keep-alive connection, the
// echo as an output event on the event stream). Prints the median and p99 of each in ms.
//
// usage: attach_roundtrip PORT TOKEN TASK_ID [COUNT]
//        attach_roundtrip PORT TOKEN TASK_ID drain     (the task's whole output, in MB/s)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using clk = std::chrono::steady_clock;

namespace {

double ms(clk::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(const char* what, std::vector<double> t) {
  std::sort(t.begin(), t.end());
  std::printf("%s: median %.3f ms, p99 %.3f ms over %zu\n", what, t[t.size() / 2],
              t[std::min(t.size() - 1, t.size() * 99 / 100)], t.size());
}

tcp::endpoint at(int port) {
  return {net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)};
}

std::vector<double> viaAttach(int port, const std::string& token, const std::string& id, int n) {
  net::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(at(port));
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& r) {
    r.set(beast::http::field::authorization, "Bearer " + token);
  }));
  // From the end of the output so far: the offset is large enough to skip any earlier output.
  ws.handshake("127.0.0.1", "/v1/tasks/" + id + "/attach?mode=raw&offset=999999999999");
  ws.binary(true);
  std::vector<double> out;
  for (int i = 0; i < n; i++) {
    const char key = static_cast<char>('a' + i % 26);
    const auto start = clk::now();
    ws.write(net::buffer(&key, 1));
    for (bool seen = false; !seen;) {
      beast::flat_buffer buf;
      ws.read(buf);
      std::string got = beast::buffers_to_string(buf.data());
      seen = got.find(key) != std::string::npos;
    }
    out.push_back(ms(clk::now() - start));
  }
  ws.close(websocket::close_code::normal);
  return out;
}

std::vector<double> viaRequests(int port, const std::string& token, const std::string& id, int n) {
  net::io_context io;
  tcp::socket stream(io), post(io);
  stream.connect(at(port));
  post.connect(at(port));
  stream.set_option(tcp::no_delay(true));
  post.set_option(tcp::no_delay(true));
  const std::string auth = "Authorization: Bearer " + token + "\r\n";
  net::write(stream,
             net::buffer("GET /v1/tasks/" + id +
                         "/stream?offset=999999999999 HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n"));
  net::streambuf sbuf, pbuf;
  net::read_until(stream, sbuf, "\r\n\r\n");
  sbuf.consume(sbuf.size());
  std::vector<double> out;
  for (int i = 0; i < n; i++) {
    const char key = static_cast<char>('a' + i % 26);
    const auto start = clk::now();
    net::write(post, net::buffer("POST /v1/tasks/" + id + "/input HTTP/1.1\r\nHost: x\r\n" + auth +
                                 "Content-Length: 1\r\n\r\n" + std::string(1, key)));
    // The echo: an output event (the byte Base64-encoded) on the stream.
    const std::string want = std::string("\"data\":\"");
    for (bool seen = false; !seen;) {
      net::read_until(stream, sbuf, "\n\n");
      std::string got(net::buffers_begin(sbuf.data()), net::buffers_end(sbuf.data()));
      seen = got.find(want) != std::string::npos;
      sbuf.consume(sbuf.size());
    }
    out.push_back(ms(clk::now() - start));
    // The input answer, read after the echo (it is there by then or soon).
    net::read_until(post, pbuf, "}\n");
    pbuf.consume(pbuf.size());
  }
  return out;
}

// Reads a task's whole output through the attach route (raw mode); prints bytes and MB/s.
void drain(int port, const std::string& token, const std::string& id) {
  net::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(at(port));
  ws.read_message_max(1 << 20);
  ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& r) {
    r.set(beast::http::field::authorization, "Bearer " + token);
  }));
  ws.handshake("127.0.0.1", "/v1/tasks/" + id + "/attach?mode=raw");
  const auto start = clk::now();
  size_t total = 0;
  beast::flat_buffer buf;
  for (;;) {
    beast::error_code ec;
    ws.read(buf, ec);
    if (ec) break;
    total += buf.size();
    buf.consume(buf.size());
  }
  const double s = std::chrono::duration<double>(clk::now() - start).count();
  std::printf("attach raw: %zu bytes in %.2f s, %.0f MB/s\n", total, s, total / s / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: attach_roundtrip PORT TOKEN TASK_ID [COUNT]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  if (argc > 4 && std::string(argv[4]) == "drain") {
    drain(port, argv[2], argv[3]);
    return 0;
  }
  const int n = argc > 4 ? std::atoi(argv[4]) : 1000;
  report("attach message -> echo message", viaAttach(port, argv[2], argv[3], n));
  report("input POST -> stream event", viaRequests(port, argv[2], argv[3], n));
  return 0;
}
