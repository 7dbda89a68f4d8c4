// Runners brought up as Docker containers, and the llama.cpp server, which
// is installed only that way.
#include "install/outside_urls.hpp"
#include "install/runners.hpp"

namespace harlune::install {

namespace {

// The prefix is joined directly to "Docker", so it must end in its own blank.
Error dockerMissing(std::string_view prefix) {
  return Error::make(std::string(prefix) + "Docker was not found (" + std::string(urls::DockerInstallGuide) + ")");
}

}  // namespace

// Calls `build` at most once and before returning, and not at all when the container already
// exists.
Result<std::vector<Step>> dockerSteps(const Env& env, const std::string& name,
                                      const std::function<std::vector<std::string>(bool)>& build) {
  if (!env.has("docker")) return fail(dockerMissing(""));
  if (env.Containers.contains(name)) {
    // Reused as it was created: its image, model and options stay.
    return std::vector<Step>{step("Start the existing " + name + " container", {"docker", "start", name})};
  }
  // GPU options need both the NVIDIA runtime and a Linux or Windows host; otherwise the container
  // runs on the CPU.
  const bool gpu = env.DockerNVIDIA && (env.HostOS == "linux" || env.HostOS == "windows");
  std::string title = "Run " + name + " in Docker";
  if (gpu) title += " (NVIDIA GPU passthrough)";
  return std::vector<Step>{step(std::move(title), build(gpu))};
}

Result<Method> llamacppAuto(const Env& env) {
  if (env.has("docker")) return Method::Docker;
  return fail(dockerMissing("llama.cpp is installed through Docker here, and "));
}

Result<std::vector<Step>> llamacppSteps(const Env& env, Method method, const std::string& model) {
  if (method != Method::Docker) return fail(Error::make("llama.cpp supports only --method docker"));
  // Capturing `model` by reference works because dockerSteps does not keep the lambda.
  return dockerSteps(env, std::string(LlamacppContainer),
                     [&model](bool gpu) { return llamacppDockerArgs(gpu, model); });
}

std::vector<std::string> llamacppDockerArgs(bool gpu, const std::string& model) {
  // The name must equal LlamacppContainer, or the lookup in dockerSteps would miss an existing
  // container. The named volume keeps downloads when the container is removed.
  std::vector<std::string> args = {"docker",    "run",           "-d", "--name",                "llama-server",
                                   "--restart", "unless-stopped", "-v", "llama-cache:/root/.cache", "-p",
                                   "127.0.0.1:8080:8080"};
  std::string image = std::string(urls::LlamacppRegistry) + "/ggml-org/llama.cpp:server";
  if (gpu) {
    // Has to come before the image: docker run passes everything after the image to the program
    // inside.
    args.insert(args.end(), {"--gpus", "all"});
    image += "-cuda";
  }
  args.push_back(image);
  args.insert(args.end(), {"-hf", model, "--host", "0.0.0.0", "--port", "8080"});
  return args;
}

}  // namespace harlune::install
