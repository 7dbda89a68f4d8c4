// The fixture of the Proxy.Do tests: one loop, a root context, a proxy with
// the production client settings (tests shrink single limits) and a sink.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "proxy_test_support.hpp"
#include "support/async_test.hpp"
#include "support/fake_http_server.hpp"
#include "support/fake_streaming_server.hpp"

namespace harlune::proxy::test {

using harlune::test::FakeHttpServer;
using harlune::test::FakeReply;
using harlune::test::RecordedRequest;
using harlune::test::StreamGate;

class ProxyTest : public ::testing::Test {
 protected:
  asio::io_context io;
  Context root = Context::root(io.get_executor());
  Proxy proxy = New(io.get_executor());
  RecordingSink sink{io.get_executor()};

  // Runs one Do to its end (bounded); fails the test when it hangs.
  Outcome run(std::string base, std::string method, std::string path, Headers headers = {},
              std::shared_ptr<net::BodySource> body = nullptr) {
    auto got = harlune::test::run_async(
        io, proxy.Do(root, std::move(base), std::move(method), std::move(path), std::move(headers), std::move(body),
                     sink));
    return got ? std::move(*got) : Outcome{.Err = Error::make("Do did not return")};
  }

  // Runs a test body that drives Do itself (bounded).
  void drive(asio::awaitable<void> body) { harlune::test::run_async(io, std::move(body)); }
};

}  // namespace harlune::proxy::test
