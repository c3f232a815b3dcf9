// Marks the library's public surface. Everything else in the plugin is built with hidden
// visibility, so the host sees only the six entry points and the numerical toolkit.
#pragma once

#define ORVALIS_API __attribute__((visibility("default")))
