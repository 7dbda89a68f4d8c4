// What start tells a user who has no local model yet: how to get one, and
// on a terminal the offer to install Ollama right away.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <iosfwd>
#include <memory>

#include "base/context.hpp"
#include "base/input.hpp"
#include "config/config.hpp"
#include "discovery/manager.hpp"
#include "install/installer.hpp"
#include "ui/ui.hpp"

namespace harlune::cli {

// What the hints reach outside the manager and the console output.
struct HintSeams {
  // Standard input and output are both terminals (asked only when the
  // offer could be made).
  std::function<bool()> interactive;
  // Standard input, for the answer. The installer reads its own answers
  // through the same reader, so that what the user typed ahead after "y"
  // (the installer's confirmation, say) is not lost in this one's buffer.
  std::shared_ptr<LineReader> lines;
  std::ostream* out = nullptr;      // standard output, for the question
  install::HardwareProbe hardware;  // sizes the suggested model
  // Installs Ollama as `harlune install ollama` would, reading answers from
  // the given reader; its exit code.
  std::function<asio::awaitable<int>(Context, std::shared_ptr<LineReader>)> installOllama;
};

// The real ones: this process's terminal and standard streams, answers read
// from `lines`, the real hardware probe and an installer made by
// newInstaller on `out` and `err`.
HintSeams realHintSeams(std::ostream& out, std::ostream& err, std::shared_ptr<LineReader> lines);

// After the first discovery pass, when the user named no servers and
// discovery is on: servers without models get one hint naming a model sized
// for this machine; no server at all gets two hints and, on a terminal and
// without --json, the offer to install Ollama (answered yes by a first
// character "y" or "Y"). After an install the manager scans once more; a
// failed one is reported and start carries on without a local model.
asio::awaitable<void> hintNoModels(Context ctx, discovery::Manager& manager, const config::Config& cfg, ui::UI& ui,
                                   HintSeams seams);

}  // namespace harlune::cli
