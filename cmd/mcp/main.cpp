#include "cmd/mcp/main.hpp"

int main() { return tapwire::runMain(); }
