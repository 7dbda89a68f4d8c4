// Fetching a large answer with curl, as a caller outside the program would,
// for the benchmarks that time a download through the relay.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "support/run_binary.hpp"

namespace harlune::bench {

// Seconds curl takes to POST `body` (JSON) to `url` with the extra
// `headers` ("Name: value") and read an answer of `expected` bytes into
// /dev/null; -1, with the reason printed, when it failed or got another size.
inline double curlDownload(const std::string& url, const std::vector<std::string>& headers, std::string_view body,
                           std::uint64_t expected) {
  std::vector<std::string> args{"-s", "-S", "-f", "-o", "/dev/null", "-w", "%{size_download}", "-H",
                                "Content-Type: application/json", "--data", std::string(body)};
  for (const std::string& header : headers) {
    args.push_back("-H");
    args.push_back(header);
  }
  args.push_back(url);
  auto start = std::chrono::steady_clock::now();
  test::RunResult r = test::run_binary("/usr/bin/curl", args,
                                       {.env = {"PATH=/usr/bin:/bin"}, .timeout = std::chrono::minutes(10)});
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (r.exitCode != 0 || r.out != std::to_string(expected)) {
    std::printf("   curl %s failed (status %d, %s bytes): %s%s\n", url.c_str(), r.exitCode, r.out.c_str(),
                r.err.c_str(), r.spawnError.c_str());
    return -1;
  }
  return elapsed;
}

}  // namespace harlune::bench
