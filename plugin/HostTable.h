// The host function table: one pointer per host function, each named as the function it holds.
// The single table lives inside HostTable.cpp with internal linkage (its members never clash with
// the host's own exported symbols); InitHMAccess fills it and hostTable() hands it to the run.
#pragma once

#include "HostFunctions.h"

struct HostTable {
// The argument is the member's name, which parentheses would not declare.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define ORVALIS_TABLE_CALLED(name) name##_fn *name = nullptr;
#define ORVALIS_TABLE_UNCALLED(name) void *name = nullptr;
  ORVALIS_HOST_FUNCTIONS(ORVALIS_TABLE_CALLED, ORVALIS_TABLE_UNCALLED)
#undef ORVALIS_TABLE_CALLED
#undef ORVALIS_TABLE_UNCALLED
  // NOLINTEND(bugprone-macro-parentheses)
};

// Opens the running process (null name, lazy binding) and looks up all 150 names in binding
// order. Returns false when the process cannot be opened or lacks hmGetVersionOfHelmara; the
// other 149 lookups are stored untested. Binding again stores the same addresses. A successful
// binding also sends the simplex's warnings (simplex_warning.h) to the host's message box.
bool InitHMAccess();

// The process-wide table as InitHMAccess left it (all null before the first binding).
const HostTable &hostTable();
