/*
 * Reduces the collector's hardware record to system memory and one GPU, then sorts the machine
 * into a tier. FromProtocol fills the Hardware value, which Describe words for the user and
 * TierFor judges, both through ToGB.
 */
#include "install/hardware.hpp"

#include <cstdio>

#include "base/text.hpp"

namespace harlune::install {

std::string_view TierName(Tier tier) {
  switch (tier) {
    case Tier::Small:
      return "small";
    case Tier::Medium:
      return "medium";
    case Tier::Large:
      return "large";
    case Tier::XLarge:
      return "xlarge";
  }
  return "";
}

double ToGB(std::uint64_t bytes) { return static_cast<double>(bytes) * (1.0 / 1073741824.0); }

namespace {

std::string printf_text(const char* format, double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

}  // namespace

std::string Hardware::Describe() const {
  std::string memory = RAMBytes == 0 ? "unknown RAM" : printf_text("%.0f GB RAM", ToGB(RAMBytes));
  if (Unified) return memory + " (Apple Silicon unified memory)";
  if (VRAMBytes == 0) return memory + ", no dedicated GPU detected";
  return memory + ", " + GPUName + " with " + printf_text("%.0f GB VRAM", ToGB(VRAMBytes));
}

Hardware FromProtocol(const protocol::Hardware& hw) {
  Hardware out;
  out.RAMBytes = hw.RAMTotalBytes;
  for (const protocol::GPU& gpu : hw.GPUs) {
    const std::string name = text::to_lower(gpu.Name);
    if (name.find("unified") != std::string::npos) {
      out.Unified = true;
      // The first unified GPU gives the name, but any dedicated GPU replaces it, since even 0
      // bytes passes the test below.
      if (out.GPUName.empty()) out.GPUName = gpu.Name;
      continue;
    }
    // ">=" so the first dedicated GPU is taken even at 0 bytes, and a later
    // one wins a tie.
    if (gpu.VRAMTotalBytes >= out.VRAMBytes) {
      out.VRAMBytes = gpu.VRAMTotalBytes;
      out.GPUName = gpu.Name;
      out.NVIDIA = name.find("nvidia") != std::string::npos;
    }
  }
  return out;
}

Tier TierFor(const Hardware& hw) {
  const double ram = ToGB(hw.RAMBytes);
  const double vram = ToGB(hw.VRAMBytes);
  // System memory counts towards the upper tiers only without a dedicated GPU: 64 GB of RAM alone
  // is XLarge, but with an 8 GB card it is Medium.
  const bool ramOnly = vram == 0 && !hw.Unified;
  if (vram >= 24 || (hw.Unified && ram >= 48) || (ramOnly && ram >= 64)) return Tier::XLarge;
  if (vram >= 12 || (hw.Unified && ram >= 24) || (ramOnly && ram >= 32)) return Tier::Large;
  // The limit below 8 lets a machine that reports 7.6 GB still reach Medium.
  if (ram >= 7.5 || vram >= 6) return Tier::Medium;
  return Tier::Small;
}

}  // namespace harlune::install
