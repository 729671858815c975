#include "main/config.hpp"
