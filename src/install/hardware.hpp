// The machine as the installer sees it: system memory and the one GPU that
// sizes the model, sorted into a hardware tier.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/messages.hpp"

namespace harlune::install {

// Hardware tiers, smallest first; the values are stable (0 to 3).
enum class Tier : int { Small = 0, Medium = 1, Large = 2, XLarge = 3 };
inline constexpr int kTierCount = 4;

// "small", "medium", "large", "xlarge".
std::string_view TierName(Tier tier);

struct Hardware {
  std::uint64_t RAMBytes = 0;   // total system memory; 0 when unknown
  std::uint64_t VRAMBytes = 0;  // memory of the chosen dedicated GPU; 0 when there is none
  bool Unified = false;         // the GPU shares system memory
  std::string GPUName;          // name of the chosen GPU; may be empty
  bool NVIDIA = false;          // the chosen GPU is an NVIDIA GPU

  // One line for the user: "16 GB RAM, no dedicated GPU detected",
  // "64 GB RAM, NVIDIA RTX 4090 with 24 GB VRAM", ...
  std::string Describe() const;
  bool operator==(const Hardware&) const = default;
};

// Bytes as GB (1 GB = 2^30 bytes), the unit every size here is compared in.
double ToGB(std::uint64_t bytes);

// The installer's view of the collector's hardware record: unified-memory
// GPUs mark the machine as unified (their memory is not counted); among the
// others the largest VRAM wins, a later GPU winning ties.
Hardware FromProtocol(const protocol::Hardware& hw);

// The tier that sizes models for this machine. A dedicated GPU sizes the two
// upper tiers by its VRAM; system memory alone can still reach "medium".
Tier TierFor(const Hardware& hw);

}  // namespace harlune::install
