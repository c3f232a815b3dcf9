/*
 * Works out how many bytes a run may use, either from a typed size or from what the machine and
 * the process's limits allow. Both ways give the bytes as a double. The default starts from the
 * physical memory, gives way to a lower control group limit, is halved, and is then lowered
 * further by the process's own limits. The basis text changes along with the number, so a message
 * can say which source won.
 */
#include "MemorySize.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <utility>

namespace runner {
namespace {

constexpr double kSmallestBound = 1 << 20;

// The control group's memory limit (cgroup v2 memory.max, else v1 memory.limit_in_bytes), or a
// negative number where none is set or none can be read.
double controlGroupLimit() {
  // The first file holding a usable number wins; "max", an unreadable file or a value that fails
  // the checks below moves on to the next.
  for (const char *file : {"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"}) {
    std::ifstream in(file);
    std::string text;
    if (!(in >> text) || text == "max") continue;
    char *end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // v1 writes a number near 2^63 for "no limit".
    if (end != text.c_str() && *end == '\0' && value > 0 && value < 4e18) return value;
  }
  return -1;
}

}  // namespace

bool parseMemorySize(const std::string &text, double &bytes, std::string &error) {
  const char *start = text.c_str();
  char *end = nullptr;
  const double number = std::strtod(start, &end);
  // What strtod leaves over is the unit, upper-cased below, so "1.5gb" splits into 1.5 and "GB"
  // and gives 1610612736 bytes.
  std::string unit(end == nullptr ? "" : end);
  for (char &c : unit) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  double scale = 0;
  const struct {
    const char *names[4];
    double scale;
  } units[] = {{{"", "B", nullptr, nullptr}, 1.0},
               {{"K", "KB", "KIB", nullptr}, 1024.0},
               {{"M", "MB", "MIB", nullptr}, 1024.0 * 1024},
               {{"G", "GB", "GIB", nullptr}, 1024.0 * 1024 * 1024},
               {{"T", "TB", "TIB", nullptr}, 1024.0 * 1024 * 1024 * 1024}};
  for (const auto &u : units)
    for (const char *name : u.names)
      if (name != nullptr && unit == name) scale = u.scale;
  // strtod skips leading blanks and reads "inf" and "nan" as numbers, so these are refused by
  // hand; a scale still at 0 means that no unit matched.
  if (end == start || scale == 0 || !std::isfinite(number) || !(number > 0) || std::isspace(*start)) {
    error = "--memory " + text + ": give a size such as 4G, 512M or 1.5GB (K, M, G, T: powers of 1024)";
    return false;
  }
  bytes = std::floor(number * scale);
  if (bytes < kSmallestBound) {
    error = "--memory " + text + ": below 1 MB, too little for any run";
    return false;
  }
  return true;
}

double defaultMemoryBound(std::string &basis) {
  const double pages = static_cast<double>(::sysconf(_SC_PHYS_PAGES));
  double physical = pages * static_cast<double>(::sysconf(_SC_PAGESIZE));
  std::string of = "of the " + memoryText(physical) + " of physical memory";
  const double group = controlGroupLimit();
  // The group's limit counts when it is the lower one, or when the physical size did not come out
  // positive.
  if (group > 0 && (!(physical > 0) || group < physical)) {
    physical = group;
    of = "of the control group's limit of " + memoryText(group);
  }
  double bound = physical > 0 ? physical / 2 : 4e9;
  basis = physical > 0 ? "half " + of : "4 GB (the physical memory is not known)";
  for (const auto &[resource, name] :
       {std::pair<int, const char *>{RLIMIT_AS, "ulimit -v"}, {RLIMIT_DATA, "ulimit -d"}}) {
    struct rlimit limit;
    if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) continue;
    // Half of it too: the limit counts address space (the threads' stacks, the libraries), not only
    // what is resident.
    const double value = static_cast<double>(limit.rlim_cur) / 2;
    // Strictly lower, so on a tie the basis keeps naming the earlier source.
    if (value < bound) {
      bound = value;
      basis = std::string("half of the process's limit (") + name + ")";
    }
  }
  return bound;
}

std::string memoryText(double bytes) {
  char text[32];
  constexpr double kMiB = 1024.0 * 1024, kGiB = kMiB * 1024;
  if (bytes >= kGiB)
    std::snprintf(text, sizeof text, "%.2f GiB", bytes / kGiB);
  else
    std::snprintf(text, sizeof text, "%.0f MiB", bytes / kMiB);
  return text;
}

}  // namespace runner
