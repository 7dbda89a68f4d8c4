// harlune-echo: a model server that streams the words of the last message
// back, for `make demo` and the benchmarks.
//
//   harlune-echo [--listen 127.0.0.1:11435] [--model echo] [--delay-ms 80]
#include <boost/asio/io_context.hpp>

#include <charconv>
#include <iostream>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/flags.hpp"
#include "base/run_loop.hpp"
#include "echo/echo_server.hpp"
#include "net/listener.hpp"

using namespace harlune;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string listen = "127.0.0.1:11435";
  std::string delay = "80";
  echo::Options options;
  FlagSet flags("harlune-echo", std::cerr);
  flags.string_var(listen, "listen", "address:port to listen on (an IPv4 address; port 0 picks one)");
  flags.string_var(options.Model, "model", "the model name it offers");
  flags.string_var(delay, "delay-ms", "milliseconds between streamed words");
  auto rest = flags.parse(args);
  // Asking for help counts as success and exits with 0; any other parse failure exits with 2, like
  // the usage error below.
  if (!rest) return rest.error().is(flag_help()) ? 0 : 2;

  auto colon = listen.rfind(':');
  unsigned port = 0, ms = 0;
  // Both numbers are parsed as unsigned, so a leading minus sign is refused. The port's range is
  // checked here because the cast to 16 bits below would turn 65536 into 0, which means "pick any
  // port".
  bool ok = colon != std::string::npos &&
            std::from_chars(listen.data() + colon + 1, listen.data() + listen.size(), port).ec == std::errc() &&
            port <= 65535 && std::from_chars(delay.data(), delay.data() + delay.size(), ms).ec == std::errc();
  if (!ok) {
    std::cerr << "usage: harlune-echo [--listen address:port] [--model name] [--delay-ms n]\n";
    return 2;
  }
  options.WordDelay = std::chrono::milliseconds(ms);

  // The hint 1 tells Asio that a single thread runs this loop.
  asio::io_context io(1);
  net::ListenOptions lo;
  lo.address = listen.substr(0, colon);
  lo.port = static_cast<std::uint16_t>(port);
  auto listener = net::Listener::open(io.get_executor(), lo);
  if (!listener) {
    std::cerr << "error: " << listener.error().message() << "\n";
    return 1;
  }
  // One line per streamed answer: whoever watches the output (the browser
  // tests, someone trying the demo) sees a caller that stopped reading.
  options.Ended = [](const echo::StreamEnd& end) {
    if (end.Complete) {
      std::cout << "answer complete: " << end.Words << " words" << std::endl;
    } else {
      std::cout << "answer cut off after " << end.Sent << " of " << end.Words << " words: connection closed"
                << std::endl;
    }
  };
  // The port is asked of the listener, not taken from lo.port, so that with port 0 the line shows
  // the one that was picked.
  std::cout << "harlune-echo listening on http://" << lo.address << ":" << (*listener)->port() << " (model "
            << options.Model << ")" << std::endl;
  net::HttpServerOptions http;
  http.serverName = "harlune-echo";
  // The nested lambdas refer to main's own listener, http and options instead of copying them, so
  // these must stay in place and alive for as long as the loop serves connections.
  auto serve = [&](Context stop) -> asio::awaitable<int> {
    co_await (*listener)->run(std::move(stop), [&](Context ctx, net::Stream stream, net::PeerAddress peer) {
      return net::serve_http(std::move(ctx), std::move(stream), std::move(peer), http,
                             [&options](net::HttpExchange& ex) { return echo::Serve(ex, options); });
    });
    co_return 0;
  };
  return run_until_signal(io, serve, std::cerr);
}
