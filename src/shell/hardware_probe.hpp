// The machine probe: a fresh snapshot of the machine on every call, GPUs from
// the PCI display adapters joined with nvidia-smi. Never fails; whatever
// cannot be learned is left out, null or zero. Runs on the calling thread and
// may wait up to the external programs' time limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <vector>

#include "platform/process.hpp"
#include "platform/system_info.hpp"
#include "shell/hardware_report.hpp"

namespace tolmak::shell {

// Each external program is bounded; a run that times out or writes more than
// the cap counts as a program that did not start.
inline constexpr std::chrono::milliseconds kProbeProgramTimeLimit{20'000};
inline constexpr std::size_t kProbeProgramOutputCap = std::size_t{4} << 20;

using ProgramRunner = std::function<std::expected<platform::ProcessOutput, platform::ProcessError>(
    const platform::ProcessRequest&)>;

// The machine as seen through the real /sys, /proc and /etc, with nvidia-smi
// looked up on PATH.
HardwareReport detect_hardware();

// The same over other roots and another program runner (tests).
HardwareReport detect_hardware(const platform::SystemInfoRoots& roots, const ProgramRunner& run);

// One "linux-pci" record per display adapter: named by the NVIDIA driver's
// model when known, else "PCI vvvv:dddd".
std::vector<GpuReport> adapter_records(const std::vector<platform::DisplayAdapter>& adapters);

}  // namespace tolmak::shell
