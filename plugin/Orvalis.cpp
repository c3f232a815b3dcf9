/*
 * Hands the host the plugin's texts and a new plugin object through functions with C linkage, and
 * opens a run. initPlugin gets access to the host first, because the version query, the message
 * box and the log all go through the host table. The texts are static, so the returned pointers
 * stay valid while the library is loaded.
 */
#include "Orvalis.h"

#include "HostTable.h"

namespace {

const char kPluginName[] = "Orvalis";
const char kDescription[] =
    "Orvalis implements a randomization technique to estimate a cluster-level confidence on the current "
    "overlaid VMP given the current voxel-level confidence level.<br>The intrinsic smoothness of the map is "
    "estimated (Forman et al., MRM 1995) and a user-specified number of simulations is performed to assign an "
    "alpha-value to each active cluster. Based on the simulations, a minimum cluster size threshold is set for the "
    "current VMP to achieve a corrected <i>p</i> of 0.05.<br><br>For more details, check the <a href="
    "\""
    "OrvalisPluginHelp/index.html"
    "\""
    "><b>Orvalis Plugin Online Help</b></a><br>";
const char kAuthor[] = "<i>The Orvalis developers</i>, Orvalis Project";
const char kEmpty[] = "";

const char *PluginDescription = kDescription;

// The refusal message in initPlugin spells this version out, so change both together.
constexpr int kRequiredMajor = 2;
constexpr int kRequiredMinor = 1;
constexpr int kRequiredSub = 0;

}  // namespace

// A lower part counts only when the parts above it tie: against 2.1.0, 3.0.0 passes on major and
// 2.0.9 fails on minor.
bool checkVersionGreaterEqualVersion(int major, int minor, int sub, int reqMajor, int reqMinor, int reqSub) {
  if (major > reqMajor) return true;
  if (major < reqMajor) return false;
  if (minor > reqMinor) return true;
  if (minor < reqMinor) return false;
  return sub >= reqSub;
}

bool Orvalis::initPlugin() {
  // Fails without a message, since the message box is itself reached through the host table.
  if (!InitHMAccess()) return false;
  const HostTable &host = hostTable();
  // Starting from zeros, a version the host leaves unset is refused as too old.
  int major = 0, minor = 0, sub = 0;
  host.hmGetVersionOfHelmara(&major, &minor, &sub);
  if (!checkVersionGreaterEqualVersion(major, minor, sub, kRequiredMajor, kRequiredMinor, kRequiredSub)) {
    host.hmMessageBox("Can not execute this plugin - Helmara version 2.1.0 or higher required.");
    return false;
  }
  host.hmShowLogTab();
  host.hmLogText(" ");
  host.hmLogText(" ");
  host.hmLogText("//////////////////////////////////////// ");
  host.hmLogText("// Plugin>  Running Orvalis plugin...");
  host.hmLogText(" ");
  return true;
}

extern "C" {
const char *getPluginName() { return kPluginName; }
const char *getPluginDescription() { return PluginDescription; }
const char *getAuthor() { return kAuthor; }
const char *getHelpFile() { return kEmpty; }
const char *getGUIScript() { return kEmpty; }
HelmaraPluginInterface *createPlugin() { return new Orvalis(); }
}
