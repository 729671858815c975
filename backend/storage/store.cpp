#include "storage/s3.hpp"
