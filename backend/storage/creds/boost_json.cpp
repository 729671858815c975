// The JSON parser the credential sources use, compiled once here (header-only form).
#include <boost/json/src.hpp>
