#include "HostTable.h"

#include <dlfcn.h>

#include <cstring>

#include "simplex_warning.h"

namespace {

HostTable g_table;

// The simplex's evaluation-limit warning, shown in the host's message box.
void showSimplexWarning(const char *message) {
  if (g_table.hmMessageBox != nullptr) g_table.hmMessageBox(message);
}

// Lazy binding, as the host's own loader flag value 1.
constexpr int kLazyBinding = RTLD_LAZY;
static_assert(kLazyBinding == 1, "the host expects lazy binding with flag value 1");

}  // namespace

bool InitHMAccess() {
  // The handle stays open for the life of the process: the table points into it.
  void *process = dlopen(nullptr, kLazyBinding);
  if (process == nullptr) return false;

  void *version = dlsym(process, "hmGetVersionOfHelmara");
  g_table.hmGetVersionOfHelmara = reinterpret_cast<hmGetVersionOfHelmara_fn *>(version);
  if (version == nullptr) return false;

    // A host that passes the version check provides the rest; they are stored untested.
#define ORVALIS_BIND_CALLED(name) \
  if (std::strcmp(#name, "hmGetVersionOfHelmara") != 0) \
    g_table.name = reinterpret_cast<name##_fn *>(dlsym(process, #name));
#define ORVALIS_BIND_UNCALLED(name) g_table.name = dlsym(process, #name);
  ORVALIS_HOST_FUNCTIONS(ORVALIS_BIND_CALLED, ORVALIS_BIND_UNCALLED)
#undef ORVALIS_BIND_CALLED
#undef ORVALIS_BIND_UNCALLED
  setSimplexWarningReceiver(showSimplexWarning);
  return true;
}

const HostTable &hostTable() { return g_table; }
