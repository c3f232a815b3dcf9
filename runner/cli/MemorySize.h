// The memory a run may use (--memory SIZE), and its default from the machine: half of the
// physical memory (or of the control group's limit, under which a scheduler's job runs, when that
// is lower), or half of the process's own limit (ulimit -v, -d) when that is lower still.
#pragma once

#include <string>

namespace runner {

// "4G", "512M", "1.5GB", "800MiB", "2T", "65536K" or a number of bytes: K, M, G and T are powers of
// 1024, with or without a trailing B or iB, any case. False with a message quoting the text for
// anything else, or below 1 MB.
bool parseMemorySize(const std::string &text, double &bytes, std::string &error);

// The default bound in bytes, and what it was taken from ("half of the 31.2 GiB of physical
// memory", "the process's limit (ulimit -v)").
double defaultMemoryBound(std::string &basis);

// "1.25 GiB": bytes in the units --memory takes (GiB, or MiB below one), for messages.
std::string memoryText(double bytes);

}  // namespace runner
