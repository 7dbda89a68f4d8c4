/*
 * Fills an installer from the running process and returns it by value, so a caller can still
 * adjust it before Run, as realHintSeams does with inr.
 */
#include "cli/new_installer.hpp"

#include <unistd.h>

#include "base/build_info.hpp"
#include "base/env.hpp"
#include "base/input.hpp"
#include "install/detect_hardware.hpp"
#include "ui/ui.hpp"

namespace harlune::cli {

install::Installer newInstaller(std::ostream& out, std::ostream& err) {
  install::Installer inst;
  inst.Exec = std::make_shared<install::SystemExecutor>();
  inst.Getenv = process_env;
  inst.HostOS = build::OS;
  inst.Home = process_env("HOME");
  inst.Root = ::geteuid() == 0;
  inst.Hardware = install::DetectHardware;
  inst.In = fd_input(STDIN_FILENO);
  // Only the addresses are kept: both streams must outlive the installer.
  inst.Out = &out;
  inst.Err = &err;
  inst.TTY = ui::IsTTY(STDIN_FILENO) && ui::IsTTY(STDOUT_FILENO);
  return inst;
}

}  // namespace harlune::cli
