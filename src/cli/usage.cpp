/*
 * Builds the two texts that run prints: the usage text, put together once and kept, and the
 * version line, put together on each call from the build constants. Default addresses and the
 * example provider come from their constants, so a change there shows up here by itself. Flag
 * names and descriptions are written by hand: a flag added to registerGlobalFlags does not appear
 * until a line is added here.
 */
#include "cli/usage.hpp"

#include "base/build_info.hpp"
#include "config/config.hpp"

namespace harlune::cli {

const std::string& UsageText() {
  // The lambda runs on the first call only; later calls return a reference to the same string.
  static const std::string text = [] {
    std::string t;
    t += "harlune - expose your local AI models through a public URL\n";
    t += "\n";
    t += "Usage:\n";
    t += "  harlune [start] [flags]   discover local models and open the tunnel (default)\n";
    t += "  harlune login [--token T] store an agent token (or set HARLUNE_TOKEN)\n";
    t += "  harlune logout            remove the stored token\n";
    t += "  harlune status            show configuration, providers and reachability\n";
    t += "  harlune models            list discovered models\n";
    t += "  harlune endpoints         list your endpoints (name, slug, URL, machines online/total)\n";
    t += "  harlune install [runner]  install a local model runner and download a model (no local LLM yet?)\n";
    t += "  harlune update            self-update (not available yet)\n";
    t += "  harlune version\n";
    t += "\n";
    t += "Flags (start/status/models):\n";
    t += "  --name <name>       machine name (default: hostname)\n";
    // Three pieces form this one line, and only the last ends it. The --server and --app-url
    // defaults below are spliced in the same way.
    t += "  --provider <url>    extra provider URL, repeatable (e.g. ";
    t += ExampleProviderURL;
    t += ")\n";
    t += "  --dialect <d>       force dialect for --provider: openai|anthropic|gemini|ollama\n";
    // Descriptions start after 22 columns. This entry is too long for that, so its text starts
    // after 25, while its continuation lines return to the common indent.
    t += "  -e, --endpoint <slug>  endpoint to serve (logged-in machines; env HARLUNE_ENDPOINT; \"default\" =\n";
    t += "                      the workspace default endpoint). Omitted: the only custom endpoint is used,\n";
    t += "                      a picker asks when there are several, else the default endpoint\n";
    t += "  --server <url>      tunnel server base URL (default ";
    t += config::DefaultServer;
    t += "; env HARLUNE_SERVER)\n";
    t += "                      (--endpoint <url> still works but is deprecated)\n";
    t += "  --app-url <url>     web portal used for the \"try it in your browser\" chat link\n";
    t += "                      (default ";
    t += config::DefaultAppURL;
    t += "; env HARLUNE_APP_URL)\n";
    t += "  --no-discover       skip probing well-known local ports\n";
    t += "  --json              machine-readable output\n";
    t += "  --verbose           more output\n";
    t += "\n";
    t += "Install (harlune install [runner|model-family] [flags]):\n";
    t += "  runners: ollama (default), llamacpp; model families (Ollama): glm, qwen, llama, gemma, mistral, phi, "
         "deepseek, gpt-oss\n";
    t += "  --model <name>      model to download (default: sized for this machine's RAM/GPU)\n";
    t += "  --method <m>        auto|script|brew|winget|docker (default auto)\n";
    t += "  --yes               do not ask for confirmation\n";
    t += "  --dry-run           only print the plan\n";
    t += "  Example: harlune install glm      # install Ollama if missing, then a GLM model that fits\n";
    return t;
  }();
  return text;
}

std::string VersionLine() {
  // For example, version 1.4, commit abc and time T on linux/amd64 give "harlune 1.4 (abc, T)
  // linux/amd64".
  std::string line = "harlune ";
  line += build::Version;
  line += " (";
  line += build::Commit;
  line += ", ";
  line += build::Time;
  line += ") ";
  line += build::OS;
  line += "/";
  line += build::Arch;
  line += "\n";
  return line;
}

}  // namespace harlune::cli
