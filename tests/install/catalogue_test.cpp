/*
 * Checks the path from raw hardware figures to a recommended model, and pins the catalogue data
 * that path reads. A protocol report becomes a Hardware, its memory decides a Tier, and the tier
 * picks among the four model slots of a Family. SelectModel and SuggestModel join these steps,
 * while Resolve turns a typed word into a runner and family. Expected values are literals, so a
 * changed threshold, size or wording fails here.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "install/catalogue.hpp"
#include "install/hardware.hpp"
#include "install/model_choice.hpp"

namespace harlune::install {
namespace {

constexpr std::uint64_t GB = std::uint64_t{1} << 30;

// Sizes are cut to whole bytes, not rounded up, so 5.9 stays below a 6 GB threshold. The defaults
// describe a machine without a GPU.
Hardware machine(double ramGB, double vramGB = 0, bool unified = false, std::string gpu = "") {
  Hardware hw;
  hw.RAMBytes = static_cast<std::uint64_t>(ramGB * GB);
  hw.VRAMBytes = static_cast<std::uint64_t>(vramGB * GB);
  hw.Unified = unified;
  hw.GPUName = std::move(gpu);
  return hw;
}

// Returns a reference into the catalogue, so a table row can keep its address. An unknown name
// throws, which GoogleTest reports as a failure.
const Family& family(std::string_view name) {
  for (const Family& f : OllamaFamilies()) {
    if (f.Name == name) return f;
  }
  throw std::runtime_error("no family " + std::string(name));
}

// System memory alone gives Medium at 7.5 GB, Large at 32 and XLarge at 64. A dedicated GPU gives
// Medium at 6 GB of VRAM, Large at 12 and XLarge at 24. With less than 6 GB of VRAM the system
// memory decides, but no higher than Medium: 128 GB of RAM with 4 GB of VRAM is Medium.
TEST(Tiers, SortMachinesByVRAMThenUnifiedThenSystemMemory) {
  struct Case {
    Hardware hw;
    Tier want;
  } cases[] = {
      {machine(0), Tier::Small},
      {machine(7), Tier::Small},
      {machine(7.5), Tier::Medium},
      {machine(16), Tier::Medium},
      {machine(32), Tier::Large},
      {machine(64), Tier::XLarge},
      {machine(7, 6), Tier::Medium},
      {machine(7, 5.9), Tier::Small},
      // A dedicated GPU rules out the RAM-only upper branches.
      {machine(64, 8), Tier::Medium},
      {machine(128, 4), Tier::Medium},
      {machine(16, 12), Tier::Large},
      {machine(16, 24), Tier::XLarge},
      {machine(16, 0, true), Tier::Medium},
      {machine(24, 0, true), Tier::Large},
      {machine(48, 0, true), Tier::XLarge},
      {machine(4, 0, true), Tier::Small},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TierName(TierFor(c.hw)), TierName(c.want)) << c.hw.Describe();
  }
}

TEST(Tiers, HaveTheirNames) {
  EXPECT_EQ(TierName(Tier::Small), "small");
  EXPECT_EQ(TierName(Tier::Medium), "medium");
  EXPECT_EQ(TierName(Tier::Large), "large");
  EXPECT_EQ(TierName(Tier::XLarge), "xlarge");
}

protocol::GPU gpu(std::string name, std::uint64_t vram) {
  protocol::GPU g;
  g.Name = std::move(name);
  g.VRAMTotalBytes = vram;
  return g;
}

// Of two dedicated GPUs with equal memory the later wins, and one that reports zero bytes is still
// chosen. The word unified, in any letter case, makes the machine unified: VRAM is then 0 and the
// first such name stays. The last flag is true in the rows whose chosen name starts with NVIDIA in
// any case.
TEST(FromProtocol, ChoosesTheLargestDedicatedGPUAndRecognisesUnifiedMemory) {
  struct Case {
    const char* what;
    std::vector<protocol::GPU> gpus;
    Hardware want;
  } cases[] = {
      {"no GPU", {}, {32 * GB, 0, false, "", false}},
      {"larger wins", {gpu("NVIDIA A", 8 * GB), gpu("NVIDIA B", 24 * GB)}, {32 * GB, 24 * GB, false, "NVIDIA B", true}},
      {"larger first", {gpu("NVIDIA B", 24 * GB), gpu("AMD A", 8 * GB)}, {32 * GB, 24 * GB, false, "NVIDIA B", true}},
      {"tie: the later", {gpu("NVIDIA A", 8 * GB), gpu("Radeon B", 8 * GB)}, {32 * GB, 8 * GB, false, "Radeon B", false}},
      {"zero bytes still chosen", {gpu("nvidia mystery", 0)}, {32 * GB, 0, false, "nvidia mystery", true}},
      {"unified", {gpu("Apple M2 (UNIFIED memory)", 16 * GB)}, {32 * GB, 0, true, "Apple M2 (UNIFIED memory)", false}},
      {"first unified name kept", {gpu("A unified", 1), gpu("B Unified", 2)}, {32 * GB, 0, true, "A unified", false}},
  };
  for (const Case& c : cases) {
    protocol::Hardware hw;
    hw.RAMTotalBytes = 32 * GB;
    hw.GPUs = c.gpus;
    EXPECT_EQ(FromProtocol(hw), c.want) << c.what;
  }
}

// Amounts are rounded to whole GB for the text alone: 23.6 GB of VRAM reads as 24. TierFor can't
// use such figures, since 5.9 and 6 GB differ there. Unified memory has a fixed wording that
// leaves out the GPU's name.
TEST(Hardware, DescribesMemoryAndGPU) {
  EXPECT_EQ(machine(16).Describe(), "16 GB RAM, no dedicated GPU detected");
  EXPECT_EQ(machine(0).Describe(), "unknown RAM, no dedicated GPU detected");
  EXPECT_EQ(machine(36, 0, true, "Apple M3").Describe(), "36 GB RAM (Apple Silicon unified memory)");
  EXPECT_EQ(machine(64, 23.6, false, "NVIDIA RTX 4090").Describe(), "64 GB RAM, NVIDIA RTX 4090 with 24 GB VRAM");
  EXPECT_EQ(machine(15.6).Describe(), "16 GB RAM, no dedicated GPU detected");
}

// Pick starts at the tier's own slot, goes down to smaller models, and only then up; the bool is
// false when it had to go up. The Small and Large slots of glm are empty, so Large falls back to
// glm4:9b in the Medium slot with true, while Small has nothing beneath and climbs to the same
// model with false.
TEST(Family, PicksDownwardThenUpward) {
  EXPECT_EQ(family("glm").Pick(Tier::Large), std::make_pair(ModelRef{"glm4:9b", 5.5}, true));
  EXPECT_EQ(family("glm").Pick(Tier::Small), std::make_pair(ModelRef{"glm4:9b", 5.5}, false));
  EXPECT_EQ(family("phi").Pick(Tier::XLarge), std::make_pair(ModelRef{"phi4:14b", 9.1}, true));
  EXPECT_EQ(family("phi").Pick(Tier::Medium), std::make_pair(ModelRef{"phi4-mini:3.8b", 2.5}, true));
  EXPECT_EQ(family("gpt-oss").Pick(Tier::Medium), std::make_pair(ModelRef{"gpt-oss:20b", 14.0}, false));
  // A family without models gives an empty ModelRef and false, so a caller must expect an empty
  // name.
  EXPECT_EQ(Family{}.Pick(Tier::Large), std::make_pair(ModelRef{}, false));
}

// A null family stands for the runner's default one, and an empty model string asks for a pick by
// tier. When Pick had to climb, the reason gains a warning: gpt-oss on 4 GB takes its Large slot
// while the reported tier stays Small.
TEST(SelectModel, PicksForTheTierWithItsReason) {
  const Runner& ollama = Runners()[0];
  const Runner& llamacpp = Runners()[1];
  struct Case {
    const Runner& runner;
    const Family* fam;
    Hardware hw;
    const char* model;
    std::string wantName;
    double wantSize;
    Tier wantTier;
    std::string wantReason;
  } cases[] = {
      {ollama, nullptr, machine(16), "", "llama3.1:8b", 4.9, Tier::Medium,
       "medium tier for 16 GB RAM, no dedicated GPU detected"},
      {ollama, &family("gpt-oss"), machine(4), "", "gpt-oss:20b", 14.0, Tier::Small,
       "small tier for 4 GB RAM, no dedicated GPU detected; this family has no smaller model, so it may run slowly on "
       "this machine"},
      {ollama, &family("glm"), machine(32), "", "glm4:9b", 5.5, Tier::Large,
       "large tier for 32 GB RAM, no dedicated GPU detected"},
      {ollama, &family("phi"), machine(16, 24, false, "NVIDIA X"), "", "phi4:14b", 9.1, Tier::XLarge,
       "xlarge tier for 16 GB RAM, NVIDIA X with 24 GB VRAM"},
      {llamacpp, nullptr, machine(128), "", "ggml-org/gemma-3-12b-it-GGUF", 8.0, Tier::XLarge,
       "xlarge tier for 128 GB RAM, no dedicated GPU detected"},
      // A requested model is taken as it is; a catalogue one gets its size.
      {ollama, &family("glm"), machine(4), "my/own-model", "my/own-model", 0, Tier::Small, "set with --model"},
      {ollama, nullptr, machine(16), "QWEN3:14B", "QWEN3:14B", 9.3, Tier::Medium, "set with --model"},
  };
  for (const Case& c : cases) {
    ModelChoice got = SelectModel(c.runner, c.fam, c.hw, c.model);
    EXPECT_EQ(got.Name, c.wantName) << c.wantReason;
    EXPECT_EQ(got.SizeGB, c.wantSize) << c.wantName;
    EXPECT_EQ(got.Tier, c.wantTier) << c.wantName;
    EXPECT_EQ(got.Reason, c.wantReason) << c.wantName;
  }
}

TEST(SuggestModel, TakesTheDefaultFamilysPick) {
  EXPECT_EQ(SuggestModel(machine(4)), std::make_pair(std::string("llama3.2:3b"), 2.0));
  EXPECT_EQ(SuggestModel(machine(16)), std::make_pair(std::string("llama3.1:8b"), 4.9));
  EXPECT_EQ(SuggestModel(machine(16, 24)), std::make_pair(std::string("qwen3:32b"), 20.0));
}

// Lookup covers both runners' families and needs the whole name, so qwen3:14 is unknown.
// Lower-casing ASCII alone would miss the row with the long s. Its two letters e are written as
// hex escapes, since the escape before them would otherwise take them as further digits.
TEST(SizeOf, ComparesNamesUnderSimpleCaseFolding) {
  struct Case {
    const char* name;
    double want;
  } cases[] = {
      {"qwen3:14b", 9.3},
      {"QWEN3:14B", 9.3},
      {"ggml-org/gemma-3-4b-it-GGUF", 3.0},
      {"GGML-ORG/GEMMA-3-4B-IT-gguf", 3.0},
      {"deep\xC5\xBF\x65\x65\xE2\x84\xAA-r1:1.5b", 1.1},  // long s and Kelvin sign fold to s and k
      {"qwen3:14", 0},
      {"qwen3:14bb", 0},
      {"", 0},
      {"nonsense", 0},
      {"qwen3:14\xC3", 0},  // broken UTF-8
  };
  for (const Case& c : cases) {
    auto [size, known] = SizeOf(c.name);
    EXPECT_EQ(size, c.want) << c.name;
    // Relies on no catalogue entry having size 0, which is also what an unknown name returns.
    EXPECT_EQ(known, c.want > 0) << c.name;
  }
}

// Surrounding blanks and letter case are ignored, and an empty word means ollama without a family.
// A family's name or alias leads to the ollama runner.
TEST(Resolve, NamesARunnerOrAnOllamaFamily) {
  struct Case {
    const char* arg;
    const char* runner;
    const char* family;  // nullptr: none
  } cases[] = {
      {"", "ollama", nullptr},
      {"  OLLAMA \t", "ollama", nullptr},
      {"llamacpp", "llamacpp", nullptr},
      {"llama.cpp", "llamacpp", nullptr},
      {"llama-cpp", "llamacpp", nullptr},
      {"Llama-Server", "llamacpp", nullptr},
      {"r1", "ollama", "deepseek"},
      {"glm", "ollama", "glm"},
      {"GLM-4", "ollama", "glm"},
      {"openai", "ollama", "gpt-oss"},
      {"meta", "ollama", "llama"},
  };
  for (const Case& c : cases) {
    auto got = Resolve(c.arg);
    ASSERT_TRUE(got) << c.arg << ": " << got.error().message();
    EXPECT_EQ(got->runner->Name, c.runner) << c.arg;
    EXPECT_EQ(got->family ? got->family->Name : "(none)", c.family ? c.family : "(none)") << c.arg;
  }
}

// The family named default is in the table but can't be asked for by name. The message quotes the
// word with its blanks, so trimming must not overwrite the original. Inner blanks aren't forgiven:
// llama cpp is refused where llama-cpp works.
TEST(Resolve, RejectsOtherWordsQuotedAsTyped) {
  for (const char* arg : {"default", " Vicuna ", "ollama2", "llama cpp"}) {
    auto got = Resolve(arg);
    ASSERT_FALSE(got) << arg;
    EXPECT_EQ(got.error().message(), "unknown runner or model family \"" + std::string(arg) +
                                         "\" (runners: ollama, llamacpp; model families: deepseek, gemma, glm, "
                                         "gpt-oss, llama, mistral, phi, qwen)");
  }
}

TEST(Catalogue, ListsRunnersAndFamiliesInTheirOrder) {
  EXPECT_EQ(RunnerNames(), (std::vector<std::string>{"ollama", "llamacpp"}));
  EXPECT_EQ(FamilyNames(),
            (std::vector<std::string>{"deepseek", "gemma", "glm", "gpt-oss", "llama", "mistral", "phi", "qwen"}));
}

// The whole catalogue in the layout of its table, so a changed cell shows.
std::string render(std::span<const Family> families) {
  std::string out;
  for (const Family& f : families) {
    out += f.Name + " [";
    for (size_t i = 0; i < f.Aliases.size(); ++i) out += (i ? "," : "") + f.Aliases[i];
    out += "] " + f.Description + ":";
    for (const auto& m : f.Models) {
      char size[32];
      // The buffer is filled only for a present model and read below only in that case; an empty
      // slot becomes a dash. Size differences finer than one decimal would not show.
      if (m) std::snprintf(size, sizeof size, "%.1f", m->SizeGB);
      out += m ? " " + m->Name + " " + size : std::string(" -");
    }
    out += "\n";
  }
  return out;
}

TEST(Catalogue, HoldsEveryModelWithItsSize) {
  EXPECT_EQ(render(OllamaFamilies()),
            "default [] balanced general-purpose picks: llama3.2:3b 2.0 llama3.1:8b 4.9 qwen3:14b 9.3 qwen3:32b 20.0\n"
            "llama [llama3,meta] Meta Llama: llama3.2:3b 2.0 llama3.1:8b 4.9 llama3.1:8b 4.9 llama3.3:70b 43.0\n"
            "qwen [qwen3,alibaba] Alibaba Qwen3: qwen3:4b 2.5 qwen3:8b 5.2 qwen3:14b 9.3 qwen3:32b 20.0\n"
            "gemma [gemma3,google] Google Gemma 3: gemma3:1b 0.8 gemma3:4b 3.3 gemma3:12b 8.1 gemma3:27b 17.0\n"
            "mistral [ministral] Mistral AI: ministral-3:3b 3.0 mistral:7b 4.4 ministral-3:14b 9.1 -\n"
            "glm [glm4,glm-4,zhipu] Zhipu GLM-4 (glm4 / glm-4.7-flash): - glm4:9b 5.5 - glm-4.7-flash 19.0\n"
            "phi [phi4,microsoft] Microsoft Phi-4: phi4-mini:3.8b 2.5 - phi4:14b 9.1 -\n"
            "deepseek [deepseek-r1,r1] DeepSeek-R1 reasoning distills: deepseek-r1:1.5b 1.1 deepseek-r1:8b 5.2 "
            "deepseek-r1:14b 9.0 deepseek-r1:32b 20.0\n"
            "gpt-oss [gptoss,openai] OpenAI gpt-oss (needs ~16 GB+): - - gpt-oss:20b 14.0 -\n");
  EXPECT_EQ(render(LlamacppFamilies()),
            "default [] : ggml-org/gemma-3-1b-it-GGUF 0.8 ggml-org/gemma-3-4b-it-GGUF 3.0 "
            "ggml-org/gemma-3-12b-it-GGUF 8.0 ggml-org/gemma-3-12b-it-GGUF 8.0\n");
}

TEST(Catalogue, DescribesEachRunner) {
  auto runners = Runners();
  ASSERT_EQ(runners.size(), 2u);
  const Runner& ollama = runners[0];
  EXPECT_EQ(ollama.Label, "Ollama");
  EXPECT_EQ(ollama.Description, "easiest option: one installer, one-line model downloads");
  EXPECT_EQ(ollama.Homepage, "https://ollama.com");
  EXPECT_TRUE(ollama.Aliases.empty());
  // Compares addresses, not contents: the runner has to refer to the table OllamaFamilies returns,
  // not to a copy.
  EXPECT_EQ(ollama.Families.data(), OllamaFamilies().data());
  EXPECT_TRUE(ollama.PullsModels);
  EXPECT_EQ(ollama.HealthPath, "/");
  EXPECT_EQ(ollama.Executable, "ollama");
  EXPECT_TRUE(ollama.Start);
  EXPECT_EQ(ollama.Base([](std::string_view n) { return n == "OLLAMA_HOST" ? "0.0.0.0:9999" : ""; }),
            "http://127.0.0.1:9999");

  const Runner& llamacpp = runners[1];
  EXPECT_EQ(llamacpp.Label, "llama.cpp server (Docker)");
  EXPECT_EQ(llamacpp.Description,
            "OpenAI-compatible llama-server in Docker; downloads a GGUF from Hugging Face on first start");
  EXPECT_EQ(llamacpp.Homepage, "https://github.com/ggml-org/llama.cpp");
  EXPECT_EQ(llamacpp.Aliases, (std::vector<std::string>{"llama.cpp", "llama-cpp", "llama-server"}));
  EXPECT_EQ(llamacpp.Families.data(), LlamacppFamilies().data());
  EXPECT_FALSE(llamacpp.PullsModels);
  EXPECT_EQ(llamacpp.HealthPath, "/health");
  EXPECT_EQ(llamacpp.Executable, "");
  EXPECT_FALSE(llamacpp.Start);
  // The lookup answers ignored:1 for whatever variable is asked, which shows that this base
  // doesn't depend on the environment.
  EXPECT_EQ(llamacpp.Base([](std::string_view) { return "ignored:1"; }), "http://127.0.0.1:8080");
}

}  // namespace
}  // namespace harlune::install
