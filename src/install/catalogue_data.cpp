// The catalogue: every runner the installer offers and the models it picks
// per hardware tier. Sizes are approximate downloads in GB (2^30 bytes).
// To offer a new model, change its cell; a family may leave tiers empty.
#include "install/catalogue.hpp"
#include "install/outside_urls.hpp"
#include "install/runners.hpp"

namespace harlune::install {

namespace {

// Returns the optional itself, so that filled cells and none can stand side by side in a row.
std::optional<ModelRef> M(const char* name, double sizeGB) { return ModelRef{name, sizeGB}; }
constexpr std::nullopt_t none = std::nullopt;

// Columns: small, medium, large, xlarge.
const Family kOllamaFamilies[] = {
    {"default", {}, "balanced general-purpose picks",
     {M("llama3.2:3b", 2.0), M("llama3.1:8b", 4.9), M("qwen3:14b", 9.3), M("qwen3:32b", 20.0)}},
    {"llama", {"llama3", "meta"}, "Meta Llama",
     {M("llama3.2:3b", 2.0), M("llama3.1:8b", 4.9), M("llama3.1:8b", 4.9), M("llama3.3:70b", 43.0)}},
    {"qwen", {"qwen3", "alibaba"}, "Alibaba Qwen3",
     {M("qwen3:4b", 2.5), M("qwen3:8b", 5.2), M("qwen3:14b", 9.3), M("qwen3:32b", 20.0)}},
    {"gemma", {"gemma3", "google"}, "Google Gemma 3",
     {M("gemma3:1b", 0.8), M("gemma3:4b", 3.3), M("gemma3:12b", 8.1), M("gemma3:27b", 17.0)}},
    {"mistral", {"ministral"}, "Mistral AI",
     {M("ministral-3:3b", 3.0), M("mistral:7b", 4.4), M("ministral-3:14b", 9.1), none}},
    {"glm", {"glm4", "glm-4", "zhipu"}, "Zhipu GLM-4 (glm4 / glm-4.7-flash)",
     {none, M("glm4:9b", 5.5), none, M("glm-4.7-flash", 19.0)}},
    {"phi", {"phi4", "microsoft"}, "Microsoft Phi-4",
     {M("phi4-mini:3.8b", 2.5), none, M("phi4:14b", 9.1), none}},
    {"deepseek", {"deepseek-r1", "r1"}, "DeepSeek-R1 reasoning distills",
     {M("deepseek-r1:1.5b", 1.1), M("deepseek-r1:8b", 5.2), M("deepseek-r1:14b", 9.0), M("deepseek-r1:32b", 20.0)}},
    {"gpt-oss", {"gptoss", "openai"}, "OpenAI gpt-oss (needs ~16 GB+)",
     {none, none, M("gpt-oss:20b", 14.0), none}},
};

// Hugging Face repositories of GGUF builds, fetched by the server itself.
const Family kLlamacppFamilies[] = {
    {"default", {}, "",
     {M("ggml-org/gemma-3-1b-it-GGUF", 0.8), M("ggml-org/gemma-3-4b-it-GGUF", 3.0),
      M("ggml-org/gemma-3-12b-it-GGUF", 8.0), M("ggml-org/gemma-3-12b-it-GGUF", 8.0)}},
};

// Builds the runner records that the rest of the installer works from. The order of the push_back
// calls is a rule: Resolve takes the front runner for an empty argument and for every model
// family, so Ollama has to stay first.
std::vector<Runner> makeRunners() {
  Runner ollama;
  ollama.Name = "ollama";
  ollama.Label = "Ollama";
  ollama.Description = "easiest option: one installer, one-line model downloads";
  ollama.Homepage = std::string(urls::OllamaHome);
  // A view of the static table, not a copy.
  ollama.Families = kOllamaFamilies;
  ollama.PullsModels = true;
  ollama.HealthPath = "/";
  ollama.Executable = "ollama";
  ollama.Container = std::string(OllamaContainer);
  // The lookup is passed in on each call, so OLLAMA_HOST is read when the address is wanted and
  // not when the catalogue is built.
  ollama.Base = [](const EnvLookup& getenv) { return OllamaBase(getenv("OLLAMA_HOST")); };
  ollama.Auto = ollamaAutoMethod;
  ollama.Steps = ollamaSteps;
  ollama.Start = ollamaStartStep;

  Runner llamacpp;
  llamacpp.Name = "llamacpp";
  // Resolve tries runner keys before family keys, so adding "llama" here would hide the family of
  // that name.
  llamacpp.Aliases = {"llama.cpp", "llama-cpp", "llama-server"};
  llamacpp.Label = "llama.cpp server (Docker)";
  llamacpp.Description = "OpenAI-compatible llama-server in Docker; downloads a GGUF from Hugging Face on first start";
  llamacpp.Homepage = std::string(urls::LlamacppHome);
  llamacpp.Families = kLlamacppFamilies;
  // The model travels as the -hf argument of llamacppDockerArgs, and the server downloads it on
  // first start.
  llamacpp.PullsModels = false;
  llamacpp.HealthPath = "/health";
  // Executable and Start stay empty for this runner. Calling an empty std::function throws, so
  // Start has to be tested before use.
  llamacpp.Container = std::string(LlamacppContainer);
  // Ignores the environment, since llamacppDockerArgs publishes a fixed port.
  llamacpp.Base = [](const EnvLookup&) { return std::string(LlamacppBase); };
  llamacpp.Auto = llamacppAuto;
  llamacpp.Steps = llamacppSteps;

  std::vector<Runner> runners;
  runners.push_back(std::move(ollama));
  runners.push_back(std::move(llamacpp));
  return runners;
}

}  // namespace

std::span<const Runner> Runners() {
  // Built once, on the first call, and never changed afterwards. Resolve hands out pointers to
  // these elements, which a rebuilt or growing vector would leave dangling.
  static const std::vector<Runner> runners = makeRunners();
  return runners;
}

// Resolve walks this in table order, so a key listed under two families would always go to the
// earlier one.
std::span<const Family> OllamaFamilies() { return kOllamaFamilies; }
std::span<const Family> LlamacppFamilies() { return kLlamacppFamilies; }

}  // namespace harlune::install
