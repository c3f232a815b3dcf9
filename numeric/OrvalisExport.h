// Marks the library's public surface: the toolkit's routines and the plugin's six entry points.
// The library is built with hidden visibility, so nothing else is seen from outside; a program
// that compiles the toolkit in gets the same declarations.
#pragma once

#define ORVALIS_API __attribute__((visibility("default")))
