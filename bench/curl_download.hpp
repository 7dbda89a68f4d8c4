// Fetching a large answer and sending a large body with curl, as a caller
// outside the program would, for the benchmarks that time transfers through
// the relay and agent against the same transfer straight to the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <sstream>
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

// Seconds, as curl counts them, that curl takes to POST the file `path`
// (`size` bytes, JSON) to `url` with the extra `headers` and read the
// answer; -1, with the reason printed, when it failed or sent another size.
// curl streams the file rather than reading it first, and sends no
// "Expect: 100-continue": the time is the upload's alone.
inline double curlUpload(const std::string& url, const std::vector<std::string>& headers, const std::string& path,
                         std::uint64_t size) {
  std::vector<std::string> args{"-s", "-S", "-f", "-o", "/dev/null", "-w", "%{size_upload} %{time_total}",
                                "-X", "POST", "-T", path, "-H", "Content-Type: application/json", "-H", "Expect:"};
  for (const std::string& header : headers) {
    args.push_back("-H");
    args.push_back(header);
  }
  args.push_back(url);
  test::RunResult r = test::run_binary("/usr/bin/curl", args,
                                       {.env = {"PATH=/usr/bin:/bin"}, .timeout = std::chrono::minutes(10)});
  std::istringstream out(r.out);
  std::uint64_t sent = 0;
  double seconds = -1;
  out >> sent >> seconds;
  if (r.exitCode != 0 || sent != size || seconds <= 0) {
    std::printf("   curl upload to %s failed (status %d, %s): %s%s\n", url.c_str(), r.exitCode, r.out.c_str(),
                r.err.c_str(), r.spawnError.c_str());
    return -1;
  }
  return seconds;
}

}  // namespace harlune::bench
