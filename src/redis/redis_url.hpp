// Where the fleet's Redis is and how to reach it, read from one URL:
//   redis://[[user]:password@]host[:port][/db]
//   rediss://...                 TLS; the certificate and the host name are checked
//   ...?ca=/path/ca.pem          trust this CA besides the system store (rediss)
// The password never appears in Redacted().
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace harlune::redis {

struct RedisOptions {
  std::string Host;
  std::uint16_t Port = 6379;
  std::string Username;  // empty: AUTH with the password alone
  std::string Password;  // empty: no AUTH
  int Database = 0;
  bool TLS = false;
  std::string CAFile;  // extra trusted CA for TLS; empty: the system store only

  // The URL with the password replaced by "***", for logs and errors.
  std::string Redacted() const;
};

// Errors name the URL with its password hidden: "redis URL <url>: <why>".
Result<RedisOptions> ParseRedisURL(std::string_view url);

}  // namespace harlune::redis
