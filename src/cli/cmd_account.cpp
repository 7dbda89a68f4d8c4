/*
 * Stores and clears the agent token in the configuration file. Both commands change a copy of the
 * loaded configuration and save the whole of it, so fields they leave alone, such as the machine
 * id, go back with their loaded values. The shorter cmdLogin only binds the real prompt and
 * environment, then hands over to the longer one.
 */
#include "cli/cmd_account.hpp"

#include <ostream>

#include "base/text.hpp"
#include "cli/commands.hpp"
#include "cli/token_prompt.hpp"

namespace harlune::cli {

int cmdLogin(const config::Flags& flags, config::File file, const std::string& configPath, const TokenPrompt& ask,
             std::ostream& out, std::ostream& err, const EnvLookup& env) {
  std::string token(text::trim(flags.Token));
  // A --token of only blanks trims to empty, so it falls through to the environment like a missing
  // one.
  if (token.empty()) token = text::trim(env("HARLUNE_TOKEN"));
  if (token.empty()) {
    std::optional<std::string> line = ask("Paste your agent token (from the Harlune portal): ");
    if (!line) return kLoginInterrupted;
    token = text::trim(*line);
  }
  // Reached with a blank answer too; nothing has been changed or saved yet.
  if (token.empty()) {
    err << "no token provided\n";
    return 1;
  }

  file.Token = token;
  if (!flags.Server.empty()) file.Server = flags.Server;
  if (!flags.Endpoint.empty()) {
    // Assigned after --server, so a URL given here wins when both are present, and the stored slug
    // stays as it was.
    if (config::LooksLikeURL(flags.Endpoint)) {
      err << "notice: --endpoint <url> is deprecated: use --server <url>\n";
      file.Server = flags.Endpoint;
    } else {
      file.Endpoint = flags.Endpoint;
    }
  }
  if (!flags.Name.empty()) file.Name = flags.Name;

  if (Error saveErr = config::Save(configPath, file)) {
    err << "error: " << saveErr.message() << "\n";
    return 1;
  }
  out << "Token saved to " << configPath << "\n";
  return 0;
}

int cmdLogout(const config::File& loaded, const std::string& configPath, std::ostream& out, std::ostream& err) {
  // Returns before Save, so a logout without a token writes nothing.
  if (loaded.Token.empty()) {
    out << "Not logged in.\n";
    return 0;
  }
  config::File file = loaded;
  file.Token.clear();
  if (Error saveErr = config::Save(configPath, file)) {
    err << "error: " << saveErr.message() << "\n";
    return 1;
  }
  out << "Logged out. The machine id is kept.\n";
  return 0;
}

int cmdLogin(const config::Flags& flags, const config::File& file, const std::string& configPath, std::ostream& out,
             std::ostream& err) {
  auto ask = [&err](std::string_view prompt) { return askToken(prompt, err); };
  return cmdLogin(flags, file, configPath, ask, out, err, process_env);
}

}  // namespace harlune::cli
