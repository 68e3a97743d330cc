// Transport settings of the node channel that the program leaves at their defaults.
#pragma once

#include <string>

namespace node {

struct ChannelOptions {
  // A PEM file of trusted certificate authorities that replaces the system's roots for secure
  // channels; empty in the program. Tests trust their own authority through it.
  std::string CaFile;
};

}  // namespace node
