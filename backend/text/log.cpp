#include "text/log.hpp"
