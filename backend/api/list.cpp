#include "api/server.hpp"
