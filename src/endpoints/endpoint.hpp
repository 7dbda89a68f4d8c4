// The named endpoints of a workspace as the tunnel server lists them, and
// the listing's plan limits. Plain records; no I/O.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace harlune::endpoints {

// Machines serving an endpoint.
struct Machines {
  std::int64_t Online = 0;
  std::int64_t Total = 0;
  bool operator==(const Machines&) const = default;
};

// One named endpoint of the workspace.
struct Endpoint {
  std::string ID;
  std::string Slug;         // short name used to choose it
  std::string Name;         // display name
  std::string Description;  // free text; left out of printed JSON when empty
  bool Enabled = true;      // a listing without "enabled" means enabled
  bool IsDefault = false;   // the workspace's default endpoint
  std::string URL;          // its public URL
  endpoints::Machines Machines;
  bool operator==(const Endpoint&) const = default;
};

// What the workspace's plan allows.
struct Limits {
  std::string Plan;  // left out of printed JSON when empty
  std::int64_t MaxEndpoints = 0;
  std::int64_t Used = 0;
  bool CanCreate = false;
  bool operator==(const Limits&) const = default;
};

// The body of a successful listing.
struct List {
  std::vector<Endpoint> Endpoints;  // in the server's order
  endpoints::Limits Limits;
  bool operator==(const List&) const = default;
};

}  // namespace harlune::endpoints
