// The interface through which the host drives a plugin object. The host relies on the order of
// the virtual slots: destructor, execute, initPlugin.
#pragma once

class HelmaraPluginInterface {
 public:
  virtual ~HelmaraPluginInterface() {}
  // Runs the whole analysis; false only when the host offers nothing to work on.
  virtual bool execute() = 0;
  // Binds the host, checks its version and writes the banner; true when a run may start.
  virtual bool initPlugin() = 0;
};
