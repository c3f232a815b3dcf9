// Where the simplex's evaluation-limit warning goes. Inside the library only (not exported): the
// plugin hands it to the host's message box once the host is bound. With no receiver the
// simplex warns nobody, as when no host is there to show it.
#pragma once

using SimplexWarningReceiver = void (*)(const char *message);

// The receiver of every later warning of amoeba (simplex.h); nullptr silences them.
void setSimplexWarningReceiver(SimplexWarningReceiver receiver);
