// GET /v1/info: what a client needs to decide how to use this host and this build.
#pragma once

#include <string>
#include <vector>

// The optional capabilities this build serves, by name, sorted. This is the one list: a change
// that adds a capability (for example "terminal") adds its name in info.cpp.
std::vector<std::string> servedFeatures();

// The architecture this binary was built for: "x86_64" or "aarch64".
const char* buildArch();
