// Addresses of outside parties that plans download from or messages point
// to. All https; shown to the user in the plan before anything runs.
#pragma once

#include <string_view>

namespace harlune::install::urls {

inline constexpr std::string_view OllamaHome = "https://ollama.com";
inline constexpr std::string_view OllamaInstallScript = "https://ollama.com/install.sh";
inline constexpr std::string_view OllamaPowerShellInstaller = "https://ollama.com/install.ps1";
inline constexpr std::string_view OllamaMacArchive = "https://ollama.com/download/Ollama-darwin.zip";
inline constexpr std::string_view OllamaDownloadPage = "https://ollama.com/download";
inline constexpr std::string_view OllamaLibrary = "https://ollama.com/library";

inline constexpr std::string_view LlamacppHome = "https://github.com/ggml-org/llama.cpp";
// The container registry that publishes the llama.cpp server image.
inline constexpr std::string_view LlamacppRegistry = "ghcr.io";

inline constexpr std::string_view HomebrewHome = "https://brew.sh";
inline constexpr std::string_view DockerInstallGuide = "https://docs.docker.com/get-started/get-docker/";
inline constexpr std::string_view LMStudioHome = "https://lmstudio.ai";

}  // namespace harlune::install::urls
