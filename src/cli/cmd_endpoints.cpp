/*
 * Fetches the account's endpoints from the server and prints them. cmdEndpoints stops early
 * without a token, makes one bounded request, turns a failure into a line on the error stream, and
 * sorts what came back. The sorted list and the limits then go to either the JSON writer or the
 * table renderer, so both forms show the same order.
 */
#include "cli/cmd_endpoints.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <ostream>

#include "base/build_info.hpp"
#include "base/json.hpp"
#include "base/table_writer.hpp"
#include "base/terminal_text.hpp"
#include "cli/commands.hpp"
#include "endpoints/choose.hpp"
#include "endpoints/errors.hpp"
#include "endpoints/fetch.hpp"
#include "endpoints/json.hpp"
#include "net/http_client.hpp"

namespace harlune::cli {

namespace {

namespace bj = boost::json;

// The whole listing request, as the command's own limit.
constexpr std::chrono::seconds kListingTimeout{20};

// An empty list still gives an object with both keys, "endpoints" then being an empty array.
void writeJSON(std::ostream& out, std::span<const endpoints::Endpoint> list, const endpoints::Limits& limits) {
  bj::array items;
  for (const endpoints::Endpoint& e : list) items.push_back(endpoints::EncodeEndpoint(e));
  bj::object o;
  o.emplace("endpoints", std::move(items));
  o.emplace("limits", endpoints::EncodeLimits(limits));
  out << json::write(o) << "\n";
}

}  // namespace

void renderEndpoints(std::ostream& out, std::span<const endpoints::Endpoint> list, const endpoints::Limits& limits) {
  TableWriter table(out);
  table.write("NAME\tSLUG\tURL\tMACHINES\n");
  for (const endpoints::Endpoint& e : list) {
    // The server's texts may hold tabs or terminal controls: escaped, they
    // can neither break the columns nor drive the terminal.
    table.write(text::terminal_safe(e.Name) + "\t" + text::terminal_safe(e.Slug) + (e.IsDefault ? " (default)" : "") +
                "\t" + text::terminal_safe(e.URL) + "\t" +
                std::to_string(e.Machines.Online) + "/" + std::to_string(e.Machines.Total) + " online" +
                (e.Enabled ? "" : " [disabled]") + "\n");
  }
  // The closing lines go straight to the stream, so the table has to be flushed first for them to
  // follow it.
  table.flush();
  // Either value is enough to show the line: with a maximum of 0, a plan "basic" and none used it
  // reads "0/0 used (plan: basic)".
  if (limits.MaxEndpoints > 0 || !limits.Plan.empty()) {
    out << "\nCustom endpoints: " << limits.Used << "/" << limits.MaxEndpoints
        << " used (plan: " << text::terminal_safe(limits.Plan)
        << ")\n";
  }
  out << "Serve one with: harlune --endpoint <slug>\n";
}

asio::awaitable<int> cmdEndpoints(Context ctx, const config::Config& cfg, std::ostream& out, std::ostream& err) {
  // Checked before the client is built, so no request leaves without a token.
  if (cfg.Token.empty()) {
    err << "endpoints need an account: run `harlune login` first (anonymous sessions have a single ephemeral URL)\n";
    co_return 1;
  }
  net::HttpClient client(ctx.executor(), net::HttpOptions{.totalTimeout = kListingTimeout});
  auto listing = co_await endpoints::Fetch(ctx, client, cfg.Server, cfg.Token, build::Version);
  if (!listing) {
    const Error& e = listing.error();
    // The two known refusals get fixed texts that say what to do; only the fallback prints the
    // error's own message, hence the escaping there.
    if (e.is(endpoints::ErrTokenRejected())) {
      err << "the agent token was rejected. Run `harlune login` with a valid token\n";
    } else if (e.is(endpoints::ErrNotSupported())) {
      err << "this server does not support named endpoints (only the default endpoint exists)\n";
    } else {
      err << "error: " << text::terminal_safe(e.message()) << "\n";
    }
    co_return 1;
  }
  std::vector<endpoints::Endpoint> sorted = endpoints::Sorted(listing->Endpoints);
  if (cfg.JSON) {
    writeJSON(out, sorted, listing->Limits);
  } else {
    renderEndpoints(out, sorted, listing->Limits);
  }
  co_return 0;
}

// cmdEndpoints takes the configuration and streams by reference; awaiting it here keeps this frame
// suspended on the invocation until it has finished.
asio::awaitable<int> runEndpoints(Invocation& in) { co_return co_await cmdEndpoints(in.ctx, in.cfg, in.out, in.err); }

}  // namespace harlune::cli
