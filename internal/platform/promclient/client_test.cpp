#include "internal/platform/promclient/client.hpp"
