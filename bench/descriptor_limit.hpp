// The benchmarks that open thousands of connections raise their limit of
// open files to the most the system allows them; programs they start
// inherit it.
#pragma once

#include <sys/resource.h>

#include <cstdint>

namespace harlune::bench {

// Raises the soft limit of open files to the hard one and returns the
// limit now in force (0 when it cannot be read). A hard limit of
// "unlimited" cannot be a soft one for files; a large finite one is taken
// instead.
inline std::uint64_t raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? rlim_t(1) << 20 : limit.rlim_max;
  if (limit.rlim_cur < wanted) {
    rlimit raised = limit;
    raised.rlim_cur = wanted;
    ::setrlimit(RLIMIT_NOFILE, &raised);
  }
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : std::uint64_t(limit.rlim_cur);
}

}  // namespace harlune::bench
