// The install rules of each runner: the method "auto" stands for, the steps
// for a method, the step that starts an installed runner, the local base
// URL, and where an installed Ollama may sit outside the search path.
// The runner table (catalogue.hpp) points at these.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.hpp"
#include "base/error.hpp"
#include "install/step.hpp"

namespace harlune::install {

// --- Ollama ---

inline constexpr std::string_view OllamaContainer = "ollama";

// The base URL for an OLLAMA_HOST value: "http://127.0.0.1:11434" when
// empty or when what is given makes no URL; scheme "http" unless one is
// given; a listen-on-all or empty host becomes 127.0.0.1; a missing port is
// 11434; IPv6 hosts in brackets.
std::string OllamaBase(std::string_view value);

Result<Method> ollamaAutoMethod(const Env& env);
// The model is not used: Ollama downloads it through its API afterwards.
Result<std::vector<Step>> ollamaSteps(const Env& env, Method method, const std::string& model);
// Starts an installed Ollama that is not running: its systemd unit where
// there is one (the service's own user and model store, and up again after a
// reboot), through sudo for an ordinary user; else "ollama serve" in the
// background.
Step ollamaStartStep(const Env& env);
// Whether systemd is running and has the "ollama" unit that Ollama's Linux
// install script creates; `exists` tells whether a path exists.
bool OllamaSystemdUnit(const std::function<bool(const std::string&)>& exists);
// The "docker run" arguments of the Ollama container.
std::vector<std::string> ollamaDockerArgs(bool gpu);

// Where an installed Ollama may be found, in order, for the operating
// system `hostOS`; variables are read through `getenv`.
std::vector<std::string> OllamaCandidates(std::string_view hostOS, const EnvLookup& getenv);

// --- llama.cpp ---

inline constexpr std::string_view LlamacppBase = "http://127.0.0.1:8080";
inline constexpr std::string_view LlamacppContainer = "llama-server";

Result<Method> llamacppAuto(const Env& env);
Result<std::vector<Step>> llamacppSteps(const Env& env, Method method, const std::string& model);
// The "docker run" arguments of the llama.cpp server container that fetches `model`.
std::vector<std::string> llamacppDockerArgs(bool gpu, const std::string& model);

// --- shared ---

// The steps that bring up the container `name`: start it when it exists
// (reused as it was created), otherwise run it with `build(gpuPassthrough)`.
Result<std::vector<Step>> dockerSteps(const Env& env, const std::string& name,
                                      const std::function<std::vector<std::string>(bool)>& build);

}  // namespace harlune::install
